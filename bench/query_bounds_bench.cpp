// Queries at the length limit that repeat one token ("c" x 4096 and "ab" x
// 2048), sent to the real server program on a database file through every
// verb that hands a query to the text index. The file holds 1,024 notes,
// 1,024 memories, 1,024 concepts and 1,024 atoms whose texts hold both
// queries (the concepts in their names too, so that the duplicate check of
// `create` searches). Each case starts its own server on the file, sends one
// short query through the same verb (the server's idle size is read after
// it), clears the process's peak and then times its calls.
//
// Reported per case: "ms_per_call" (the median call) and "peak_mb" (the
// server's peak resident size above its idle size, in MiB; SQLite's page
// cache of up to 64 MiB per connection is part of it). The goal is at most
// 1,000 ms and 100 MiB for every case. The ordinary query "ccc", which finds
// the same records, is measured beside the long ones for comparison.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "runtime_bench_support.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBoundsRecords = 1'024;
constexpr int kBoundsWritesPerCall = 32;

std::string bounds_cees() { return std::string(4096, 'c'); }

std::string bounds_abs() {
    std::string out;
    for (int i = 0; i < 2048; ++i) out += "ab";
    return out;
}

// A server on the file with the packs whose verbs are measured.
std::unique_ptr<bench_support::StdioServer> bounds_server(const std::filesystem::path& db) {
    return std::make_unique<bench_support::StdioServer>(
        VANTU_MCP_BIN, std::vector<std::string>{"--db", db.string(), "--no-embed", "--pack", "kg", "--pack", "memory",
                                                "--pack", "knowledge"});
}

// The operations' results; the process stops when one fails.
json bounds_call(bench_support::StdioServer& server, const json& ops) {
    const json reply = server.request(ops.dump());
    if (!reply.contains("result")) {
        fmt::print(stderr, "call failed: {}\n", reply.dump().substr(0, 500));
        std::abort();
    }
    json text = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
    for (const auto& entry : text["results"]) {
        if (!entry.value("ok", false)) {
            fmt::print(stderr, "operation failed: {}\n", entry.dump().substr(0, 500));
            std::abort();
        }
    }
    return text["results"];
}

// Kibibytes of a "/proc/PID/status" line ("VmRSS", "VmHWM").
double bounds_status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line[field.size()] == ':') return std::stod(line.substr(field.size() + 1));
    return 0;
}

// The database file with its records, made once per run.
const std::filesystem::path& bounds_database() {
    static const std::filesystem::path db = [] {
        const auto dir = bench_support::fresh_bench_dir("vantu-query-bounds-");
        const auto path = dir / "bench.db";
        auto server = bounds_server(path);
        const std::string text = bounds_cees() + " " + bounds_abs();
        for (int first = 0; first < kBoundsRecords; first += kBoundsWritesPerCall) {
            json ops = json::array();
            json atoms = json::array();
            for (int i = first; i < first + kBoundsWritesPerCall; ++i) {
                const std::string n = std::to_string(i);
                ops.push_back({{"tool", "create"},
                               {"args", {{"kind", "note"}, {"name", "note " + n}, {"content", text + " " + n}}}});
                ops.push_back({{"tool", "create"},
                               {"args",
                                {{"kind", "concept"},
                                 {"name", text + " " + n},
                                 {"description", text},
                                 {"skip_dedup_check", true}}}});
                ops.push_back({{"tool", "memory.remember"}, {"args", {{"content", text + " " + n}}}});
                atoms.push_back({{"slug", "atom-" + n}, {"name", "Atom " + n}, {"content", text + " " + n}});
            }
            ops.push_back({{"tool", "knowledge.upsert_atoms"}, {"args", {{"atoms", atoms}}}});
            bounds_call(*server, ops);
        }
        return path;
    }();
    return db;
}

enum class BoundsVerb { SearchNote, SearchEntity, Recall, KnowledgeSearch, Suggest, Topic, Compose, Create };
constexpr const char* kBoundsVerbNames[] = {"search_note",       "search_entity",     "memory_recall",
                                            "knowledge_search",  "knowledge_suggest", "knowledge_topic",
                                            "knowledge_compose", "create_dedup"};

json bounds_op(BoundsVerb verb, const std::string& query) {
    switch (verb) {
        case BoundsVerb::SearchNote: return {{"tool", "search"}, {"args", {{"kind", "note"}, {"query", query}}}};
        case BoundsVerb::SearchEntity: return {{"tool", "search"}, {"args", {{"kind", "entity"}, {"query", query}}}};
        // Recall refuses a query that only repeats itself: a short word first.
        case BoundsVerb::Recall:
            return {{"tool", "memory.recall"},
                    {"args", {{"query", "xy " + (query.size() > 3 ? query.substr(3) : query)}}}};
        case BoundsVerb::KnowledgeSearch: return {{"tool", "knowledge.search"}, {"args", {{"query", query}}}};
        case BoundsVerb::Suggest: return {{"tool", "knowledge.suggest"}, {"args", {{"query", query}}}};
        case BoundsVerb::Topic: return {{"tool", "knowledge.topic"}, {"args", {{"query", query}}}};
        case BoundsVerb::Compose:
            return {{"tool", "knowledge.compose"},
                    {"args", {{"query", query}, {"atom_ids", {"atom-0", "atom-1", "atom-2", "atom-3"}}}}};
        case BoundsVerb::Create:
        default: return {{"tool", "create"}, {"args", {{"kind", "concept"}, {"name", query}}}};
    }
}

constexpr const char* kBoundsQueryNames[] = {"c*4096", "ab*2048", "ccc"};

// Arguments: the verb, and the query (0: "c" x 4096, 1: "ab" x 2048, 2: the
// ordinary query "ccc", which finds the same records, for comparison).
void BM_QueryBounds(benchmark::State& state) {
    const auto verb = static_cast<BoundsVerb>(state.range(0));
    const std::string query = state.range(1) == 0 ? bounds_cees() : state.range(1) == 1 ? bounds_abs() : "ccc";
    const auto& db = bounds_database();
    auto server = bounds_server(db);
    bounds_call(*server, json::array({bounds_op(verb, "river")}));
    const pid_t pid = server->pid();
    const double idle_kib = bounds_status_kib(pid, "VmRSS");
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // the peak starts again from here
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        bounds_call(*server, json::array({bounds_op(verb, query)}));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.SetLabel(fmt::format("{} {}", kBoundsVerbNames[state.range(0)], kBoundsQueryNames[state.range(1)]));
    state.counters["ms_per_call"] = bench_support::median_of(ms);
    state.counters["peak_mb"] = (bounds_status_kib(pid, "VmHWM") - idle_kib) / 1024.0;
}
BENCHMARK(BM_QueryBounds)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
