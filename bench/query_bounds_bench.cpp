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
//
// Those texts are over 8 KiB, so their hits get no snippet. The cases that
// follow use texts under 8 KiB that are runs of one character or of a short
// pattern, so that every hit's snippet is made:
// - BM_RunSnippets: a second file holds 12 notes and 12 concepts of each of
//   "c" x 4096 + " tail", "intro " + "=" x 8000 + " outro" (8,012 bytes) and
//   "ab" x 2000, searched by `search` of notes and of entities with "ccc", 40
//   c's, "===" and "abab". Besides the median call and the peak it reports
//   "reply_bytes" (the size of the call's answer, which shows a snippet that
//   repeats its text) and, for comparison, the same statement on the same
//   table through SQLite alone, read in this process once: with SQLite's own
//   snippet() ("sqlite_snippet_ms") and ranked without a snippet
//   ("sqlite_rank_ms"); "x_sqlite_snippet" is the call's time over the first.
// - BM_TopicRuns: `knowledge.topic` with a query of 20 c's over a file of 64
//   and one of 1,024 concepts named "c" x 4000 followed by their number.
//   Reported: the median call, "reply_bytes", the peak, and the ranking of
//   the same candidates by SQLite alone without a snippet ("sqlite_rank_ms",
//   read once; "x_sqlite_rank" is the call's time over it).
// The goal is at most 1,000 ms for every call. Batches of slow searches and
// requests in flight at once are timed by batch_reads_bench.cpp.
//
// VANTU_BENCH_MCP_BIN, when set, names the server program to run instead of
// the one built with this benchmark (to compare an older build on the same
// machine); VANTU_BENCH_CPUS=N holds the server to N processors.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "runtime_bench_support.hpp"
#include "vantu/db/schema.hpp"

namespace {

using nlohmann::json;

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
        bench_support::chosen_mcp_bin(VANTU_MCP_BIN),
        std::vector<std::string>{"--db", db.string(), "--no-embed", "--pack", "kg", "--pack", "memory", "--pack",
                                 "knowledge"},
        bench_support::chosen_server_cpus());
}

using BoundsReply = bench_support::OpsReply;

// Kibibytes of a "/proc/PID/status" line ("VmRSS", "VmHWM").
double bounds_status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line[field.size()] == ':') return std::stod(line.substr(field.size() + 1));
    return 0;
}

// The peak resident size of a server above its size when this is made.
class BoundsPeak {
public:
    explicit BoundsPeak(pid_t pid) : pid_(pid), idle_kib_(bounds_status_kib(pid, "VmRSS")) {
        std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // the peak starts again from here
    }
    double mib() const { return (bounds_status_kib(pid_, "VmHWM") - idle_kib_) / 1024.0; }

private:
    pid_t pid_;
    double idle_kib_;
};

// Sends `ops` once per iteration of `state`: the median time and the last
// answer. The process stops when an operation fails.
std::pair<double, BoundsReply> bounds_timed_calls(benchmark::State& state, bench_support::StdioServer& server,
                                                  const json& ops) {
    std::vector<double> ms;
    BoundsReply last;
    for (auto _ : state)
        ms.push_back(bench_support::elapsed_ms([&] { last = bench_support::checked_ops(server, ops); }));
    return {bench_support::median_of(ms), std::move(last)};
}

// Removes the folder of a database file made for one case once its server
// has ended.
void bounds_drop_database(std::unique_ptr<bench_support::StdioServer>& server, const std::filesystem::path& db) {
    server.reset();
    std::filesystem::remove_all(db.parent_path());
}

// A new database file filled by `fill` through a server on it.
template <class Fill>
std::filesystem::path bounds_made_database(std::string_view prefix, Fill&& fill) {
    const auto path = bench_support::fresh_bench_dir(prefix) / "bench.db";
    auto server = bounds_server(path);
    fill(*server);
    return path;
}

// The database file with its records, made once per run.
const std::filesystem::path& bounds_database() {
    static const std::filesystem::path db = bounds_made_database("vantu-query-bounds-", [](auto& server) {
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
            bench_support::checked_ops(server, ops);
        }
    });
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
    bench_support::checked_ops(*server, json::array({bounds_op(verb, "river")}));
    const BoundsPeak peak(server->pid());
    const double ms = bounds_timed_calls(state, *server, json::array({bounds_op(verb, query)})).first;
    state.SetLabel(fmt::format("{} {}", kBoundsVerbNames[state.range(0)], kBoundsQueryNames[state.range(1)]));
    state.counters["ms_per_call"] = ms;
    state.counters["peak_mb"] = peak.mib();
}
BENCHMARK(BM_QueryBounds)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Texts under the 8 KiB snippet limit that are runs of one character or of a
// short pattern, and the queries that find them.
struct BoundsRunShape {
    const char* name;
    std::string text;
};

const std::vector<BoundsRunShape>& bounds_run_shapes() {
    static const std::vector<BoundsRunShape> shapes = [] {
        std::string abs;
        for (int i = 0; i < 2000; ++i) abs += "ab";
        return std::vector<BoundsRunShape>{
            {"c", std::string(4096, 'c') + " tail"}, {"eq", "intro " + std::string(8000, '=') + " outro"}, {"ab", abs}};
    }();
    return shapes;
}

constexpr int kRunRecords = 12;  // notes and concepts of each shape
constexpr const char* kRunQueryNames[] = {"ccc", "c*40", "===", "abab"};

std::string bounds_run_query(std::int64_t which) {
    switch (which) {
        case 0: return "ccc";
        case 1: return std::string(40, 'c');
        case 2: return "===";
        default: return "abab";
    }
}

// The file of run-shaped notes and concepts, made once per run.
const std::filesystem::path& bounds_runs_database() {
    static const std::filesystem::path db = bounds_made_database("vantu-query-runs-", [](auto& server) {
        std::vector<json> ops;
        for (const auto& shape : bounds_run_shapes()) {
            for (int i = 0; i < kRunRecords; ++i) {
                const std::string name = fmt::format("{} run {}", shape.name, i);
                ops.push_back(
                    {{"tool", "create"}, {"args", {{"kind", "note"}, {"name", name}, {"content", shape.text}}}});
                ops.push_back(
                    {{"tool", "create"},
                     {"args",
                      {{"kind", "concept"}, {"name", name}, {"description", shape.text}, {"skip_dedup_check", true}}}});
            }
        }
        bench_support::write_ops(server, ops, kBoundsWritesPerCall);
    });
    return db;
}

// The search statement of the server's text index on a plain connection to
// the file, timed once: the best `limit` rows with SQLite's own snippet of 200
// tokens, or ranked only. `table` is the namespace's note or entity text
// table.
double bounds_plain_search_ms(const std::filesystem::path& db, const std::string& table, const std::string& query,
                              bool snippet, int limit) {
    sqlite3* plain = bench_support::open_plain_reader(db);
    const std::string sql = fmt::format(
        "SELECT subject_id, rank, title{1} FROM {0} WHERE {0} MATCH ?1 AND namespace = ?2 ORDER BY rank LIMIT {2}",
        table, snippet ? fmt::format(", snippet({}, 3, '', '', '...', 200)", table) : "", limit);
    const auto run = bench_support::time_plain_query(plain, sql, {"\"" + query + "\"", std::string("local")});
    sqlite3_close(plain);
    if (run.rows == 0) {
        fmt::print(stderr, "plain search found nothing: {}\n", sql);
        std::abort();
    }
    return run.ms;
}

// Arguments: the kind searched (0: notes, 1: entities) and the query (0:
// "ccc", 1: 40 c's, 2: "===", 3: "abab").
void BM_RunSnippets(benchmark::State& state) {
    const bool entities = state.range(0) == 1;
    const std::string query = bounds_run_query(state.range(1));
    const auto& db = bounds_runs_database();
    const std::string table =
        "fts_" + (entities ? vantu::entities_text_table_key("local") : vantu::notes_text_table_key("local"));
    // `search` ranks four candidates for each of its 10 results.
    const double sqlite_snippet_ms = bounds_plain_search_ms(db, table, query, true, 40);
    const double sqlite_rank_ms = bounds_plain_search_ms(db, table, query, false, 40);
    const BoundsVerb verb = entities ? BoundsVerb::SearchEntity : BoundsVerb::SearchNote;
    auto server = bounds_server(db);
    bench_support::checked_ops(*server, json::array({bounds_op(verb, "river")}));
    const BoundsPeak peak(server->pid());
    const auto [ms, reply] = bounds_timed_calls(state, *server, json::array({bounds_op(verb, query)}));
    if (reply.results[0]["result"].empty()) {
        fmt::print(stderr, "no hit for {}\n", query.substr(0, 40));
        std::abort();
    }
    state.SetLabel(fmt::format("{} {}", kBoundsVerbNames[static_cast<int>(verb)], kRunQueryNames[state.range(1)]));
    state.counters["ms_per_call"] = ms;
    state.counters["reply_bytes"] = static_cast<double>(reply.bytes);
    state.counters["peak_mb"] = peak.mib();
    state.counters["sqlite_snippet_ms"] = sqlite_snippet_ms;
    state.counters["sqlite_rank_ms"] = sqlite_rank_ms;
    state.counters["x_sqlite_snippet"] = ms / sqlite_snippet_ms;
}
BENCHMARK(BM_RunSnippets)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Iterations(3)->Unit(benchmark::kMillisecond);

// The file of `count` concepts named "c" x 4000 followed by their number.
std::filesystem::path bounds_topic_database(int count) {
    return bounds_made_database(fmt::format("vantu-query-topic-{}-", count), [count](auto& server) {
        std::vector<json> ops;
        for (int i = 0; i < count; ++i)
            ops.push_back({{"tool", "create"},
                           {"args",
                            {{"kind", "concept"},
                             {"name", std::string(4000, 'c') + std::to_string(i)},
                             {"skip_dedup_check", true}}}});
        bench_support::write_ops(server, ops, kBoundsWritesPerCall);
    });
}

// Argument: the number of concepts.
void BM_TopicRuns(benchmark::State& state) {
    const auto db = bounds_topic_database(static_cast<int>(state.range(0)));
    const std::string query(20, 'c');
    // `knowledge.topic` ranks four candidates for each of its 80 (4 x 20).
    const double sqlite_rank_ms =
        bounds_plain_search_ms(db, "fts_" + vantu::entities_text_table_key("local"), query, false, 320);
    const json op = bounds_op(BoundsVerb::Topic, query);
    auto server = bounds_server(db);
    bench_support::checked_ops(*server, json::array({bounds_op(BoundsVerb::Topic, "river")}));
    const BoundsPeak peak(server->pid());
    const auto [ms, reply] = bounds_timed_calls(state, *server, json::array({op}));
    state.SetLabel(fmt::format("knowledge_topic c*20 over {} concepts", state.range(0)));
    state.counters["ms_per_call"] = ms;
    state.counters["reply_bytes"] = static_cast<double>(reply.bytes);
    state.counters["sqlite_rank_ms"] = sqlite_rank_ms;
    state.counters["x_sqlite_rank"] = ms / sqlite_rank_ms;
    state.counters["peak_mb"] = peak.mib();
    bounds_drop_database(server, db);
}
BENCHMARK(BM_TopicRuns)->Arg(64)->Arg(1'024)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
