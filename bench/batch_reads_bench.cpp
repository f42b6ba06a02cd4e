// Reads that one server runs together: batches of reads in one request and
// requests in flight at once, sent to the real server program on database
// files, with every failed operation (an entry with "ok": false) counted.
//
// Cases (select one with --benchmark_filter=NAME, e.g.
// --benchmark_filter=BM_SlowSearchBatch/12):
// - BM_SlowSearchBatch/12, /24, /100: one request of 12, 24 or 100 slow
//   searches, each a note search for 20 c's with one result over a file of
//   512 notes "c" x 4096 + " tail" (a few tenths of a second alone: ranking
//   the 512 notes costs that much).
// - BM_SlowSearchRequestsAtOnce: 8 requests of 100 such searches sent without
//   waiting (distinct ids on the one input, as a host with several calls in
//   flight sends them), their 8 replies read in whatever order they come.
// - BM_MixedRequestsAtOnce: 8 requests at once, each of 50 such searches and
//   50 `memory.recall`s, over a file of 512 notes and 512 memories of the
//   same text (a memory keeps its text as a note, so the searches rank 1,024
//   texts here).
// - BM_OrdinarySearchBatch: one request of 100 different note searches over
//   a file of 20,000 notes of 120 words (Latin with accents, Cyrillic, Greek
//   and CJK, words drawn as often as in natural text), each for three of a
//   script's twelve most frequent words, which find a fair share of the
//   notes, so that one search takes tens of milliseconds; against the same
//   100 searches sent one request after another.
// - BM_GetBatch: one request of 8 `get`s of existing concepts, against one
//   `get` alone and the 8 sent one request after another.
// - BM_HundredGets/0: one request of 100 `get`s of notes of 120 words (a reply
//   of about 100 kB), against the 100 sent one request after another; with a
//   baseline program it times what checking the reply's size costs an
//   ordinary reply. BM_HundredGets/1: the same over notes of 50 KiB, whose
//   reply (5 MB) is near enough to the 8 MiB bound to be measured exactly.
//
// Counters of each case: "ms" (the timed requests, median over the rounds;
// also the benchmark's own time), "one_at_a_time_ms" and "x_one_at_a_time"
// (the same reads one request each, and the time over it), "failed_ops" (the
// most operations that failed in one request over all rounds, sequential
// ones included) and, for requests at once, "failed_all" (the most failed in
// one round). The slow cases time five searches (and five recalls) alone
// each round, whose median ("op_ms", "recall_ms") times the count of
// operations stands for the time one at a time; the ordinary searches and
// the gets are sent one by one. BM_GetBatch also reports "one_get_ms" (the
// median of five) and "x_one_get". Every ratio is taken per round and its
// median reported.
//
// Goals (a run compares them by eye; nothing asserts them):
// - no failed operation in any case;
// - the batches of 12 and 24 slow searches no slower than the build of commit
//   743dd16 ("x_base" at most 1);
// - 100 ordinary searches in one request at least 3 times faster than one at
//   a time on 6 processors ("x_one_at_a_time" at most 0.33);
// - 8 `get`s in one request within twice one `get` ("x_one_get" at most 2);
// - 100 ordinary `get`s in one request as fast as the baseline's ("x_base"
//   about 1).
//
// Settings, all from the environment:
// - VANTU_BENCH_MCP_BIN: the server program measured (default: the one built
//   with this benchmark). It also makes the database files.
// - VANTU_BENCH_BASELINE_MCP_BIN: a second server program (say, a build of
//   743dd16) measured in the same case on the same files, round by round
//   after the first; its counters carry the prefix "base_", and "x_base" is
//   the first program's time over the baseline's.
// - VANTU_BENCH_CPUS=N: both servers run on the first N processors only (as
//   under `taskset -c 0-(N-1)`); the server sizes its reader pool by them.
//
// For example:
//   VANTU_BENCH_CPUS=6 VANTU_BENCH_BASELINE_MCP_BIN=/path/to/old/vantu-mcp
//     build/bench/bench_batch_reads_bench --benchmark_filter='BM_SlowSearchBatch|BM_GetBatch'
//
// The files are made once per run in the temporary folder (in requests of 100
// writes) and removed when the run ends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "runtime_bench_support.hpp"
#include "vantu/types/text.hpp"

namespace {

using bench_support::StdioServer;
using nlohmann::json;

constexpr std::size_t kBatchReadsWritesPerCall = 100;
constexpr int kBatchReadsAloneTimes = 5;  // reads alone per round, of which the median counts

// A database file in a folder of its own, removed with the folder when the
// run ends (after every server on it has ended).
struct BatchReadsFile {
    std::filesystem::path path;
    std::vector<std::string> ids;  // of records a case reads by id
    ~BatchReadsFile() {
        if (!path.empty()) std::filesystem::remove_all(path.parent_path());
    }
};

std::unique_ptr<StdioServer> batch_reads_server(const char* program, const std::filesystem::path& db, int cpus) {
    return std::make_unique<StdioServer>(
        program, std::vector<std::string>{"--db", db.string(), "--no-embed", "--pack", "kg", "--pack", "memory"}, cpus);
}

// The programs a case measures: the chosen one first, then the baseline when
// VANTU_BENCH_BASELINE_MCP_BIN names one; each with its counters' prefix.
std::vector<std::pair<std::string, const char*>> batch_reads_programs() {
    std::vector<std::pair<std::string, const char*>> out{{"", bench_support::chosen_mcp_bin(VANTU_MCP_BIN)}};
    const char* base = std::getenv("VANTU_BENCH_BASELINE_MCP_BIN");
    if (base != nullptr && *base != '\0') out.emplace_back("base_", base);
    return out;
}

// A new file filled by `fill` through a server of the measured program (on
// every processor); `fill` may keep ids in the file.
template <class Fill>
void batch_reads_make(BatchReadsFile& file, std::string_view prefix, Fill&& fill) {
    file.path = bench_support::fresh_bench_dir(prefix) / "bench.db";
    auto server = batch_reads_server(bench_support::chosen_mcp_bin(VANTU_MCP_BIN), file.path, 0);
    fill(*server, file.ids);
}

// ------------------------------------------------------------ slow reads

const std::string& batch_reads_run_text() {
    static const std::string text = std::string(4096, 'c') + " tail";
    return text;
}

json batch_reads_slow_search() {
    return {{"tool", "search"}, {"args", {{"kind", "note"}, {"query", std::string(20, 'c')}, {"limit", 1}}}};
}

// A recall that is as slow: a short word first, since recall refuses a query
// that only repeats one character.
json batch_reads_slow_recall() {
    return {{"tool", "memory.recall"}, {"args", {{"query", "xy " + std::string(17, 'c')}}}};
}

// The file of 512 notes "c" x 4096 + " tail" and, with `memories`, 512
// memories of the same text (made once per run each).
const std::filesystem::path& batch_reads_runs_file(bool memories) {
    static BatchReadsFile files[2];
    BatchReadsFile& file = files[memories ? 1 : 0];
    if (!file.path.empty()) return file.path;
    batch_reads_make(file, memories ? "vantu-batch-reads-mixed-" : "vantu-batch-reads-runs-", [&](auto& server, auto&) {
        std::vector<json> ops;
        for (int i = 0; i < 512; ++i) {
            ops.push_back(
                {{"tool", "create"},
                 {"args",
                  {{"kind", "note"}, {"name", fmt::format("run {}", i)}, {"content", batch_reads_run_text()}}}});
            if (memories) ops.push_back({{"tool", "memory.remember"}, {"args", {{"content", batch_reads_run_text()}}}});
        }
        bench_support::write_ops(server, ops, kBatchReadsWritesPerCall);
    });
    return file.path;
}

// ------------------------------------------------------- ordinary texts

// Words in four scripts made of syllables (CJK words of three or four
// characters, the least the text index matches), drawn from a fixed seed.
struct BatchReadsScript {
    std::vector<std::string> onsets, vowels;
    bool cjk = false;
};

std::vector<std::string> batch_reads_split(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = std::min(text.find(' ', at), text.size());
        out.emplace_back(text.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

constexpr int kBatchReadsScripts = 4;
constexpr int kBatchReadsWordsPerScript = 1'500;

// The vocabulary of each script, its most frequent words first.
const std::vector<std::vector<std::string>>& batch_reads_vocabulary() {
    static const auto vocabulary = [] {
        const BatchReadsScript scripts[kBatchReadsScripts] = {
            {batch_reads_split("b c d f g h l m n p r s t v z ch br tr"),
             batch_reads_split("a e i o u á é í ó ú à è ç ñ ü ö ä")},
            {batch_reads_split("б в г д ж з к л м н п р с т ф х ц ч ш"), batch_reads_split("а е и о у ы э ю я")},
            {batch_reads_split("β γ δ ζ θ κ λ μ ν ξ π ρ σ τ φ χ ψ"), batch_reads_split("α ε η ι ο υ ω ά έ ί ό")},
            {{}, {}, true}};
        std::mt19937 draw(65);
        std::vector<std::vector<std::string>> out(kBatchReadsScripts);
        for (int s = 0; s < kBatchReadsScripts; ++s) {
            while (out[s].size() < kBatchReadsWordsPerScript) {
                std::string word;
                if (scripts[s].cjk) {
                    // Ideographs from the first block, in UTF-8.
                    const int length = 3 + static_cast<int>(draw() % 2);
                    for (int c = 0; c < length; ++c) {
                        const unsigned code = 0x4E00 + draw() % 0x800;
                        word += static_cast<char>(0xE0 | (code >> 12));
                        word += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        word += static_cast<char>(0x80 | (code & 0x3F));
                    }
                } else {
                    const int syllables = 2 + static_cast<int>(draw() % 3);
                    for (int c = 0; c < syllables; ++c) {
                        word += scripts[s].onsets[draw() % scripts[s].onsets.size()];
                        word += scripts[s].vowels[draw() % scripts[s].vowels.size()];
                    }
                }
                if (std::find(out[s].begin(), out[s].end(), word) == out[s].end()) out[s].push_back(word);
            }
        }
        return out;
    }();
    return vocabulary;
}

constexpr int kBatchReadsNotes = 20'000;
constexpr int kBatchReadsWordsPerNote = 120;
constexpr int kBatchReadsConcepts = 64;

// `words` words for record `i`: of one script mostly (a fifth from the others), drawn by
// rank with the frequency of natural text (the r-th word 1/r as often as the
// first), a comma or a full stop now and then.
std::string batch_reads_note_text(std::mt19937& draw, int i, int words = kBatchReadsWordsPerNote) {
    static std::discrete_distribution<int> rank = [] {
        std::vector<double> weights(kBatchReadsWordsPerScript);
        for (std::size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
        return std::discrete_distribution<int>(weights.begin(), weights.end());
    }();
    const auto& vocabulary = batch_reads_vocabulary();
    std::string text;
    for (int w = 0; w < words; ++w) {
        const int script = draw() % 5 == 0 ? static_cast<int>(draw() % kBatchReadsScripts) : i % kBatchReadsScripts;
        if (w > 0) text += w % 13 == 0 ? ". " : w % 7 == 0 ? ", " : " ";
        text += vocabulary[script][rank(draw)];
    }
    return text + ".";
}

// 100 searches, 25 in each script, each for three of the script's twelve
// most frequent words: each finds a fair share of the notes and takes tens of
// milliseconds.
const std::vector<json>& batch_reads_ordinary_searches() {
    static const std::vector<json> searches = [] {
        std::vector<json> out;
        for (int script = 0; script < kBatchReadsScripts; ++script) {
            const auto& words = batch_reads_vocabulary()[script];
            for (int a = 0, found = 0; found < 25; ++a)
                for (int b = a + 1; b < 12 && found < 25; ++b)
                    for (int c = b + 1; c < 12 && found < 25; ++c, ++found)
                        out.push_back(
                            {{"tool", "search"},
                             {"args", {{"kind", "note"}, {"query", words[a] + " " + words[b] + " " + words[c]}}}});
        }
        return out;
    }();
    return searches;
}

// The file of kBatchReadsNotes notes and kBatchReadsConcepts concepts (their
// ids kept).
const BatchReadsFile& batch_reads_ordinary_file() {
    static BatchReadsFile file;
    if (!file.path.empty()) return file;
    batch_reads_make(file, "vantu-batch-reads-ordinary-", [](StdioServer& server, std::vector<std::string>& ids) {
        std::mt19937 draw(6565);
        std::vector<json> ops;
        for (int i = 0; i < kBatchReadsNotes; ++i)
            ops.push_back({{"tool", "create"},
                           {"args",
                            {{"kind", "note"},
                             {"name", fmt::format("note {}", i)},
                             {"content", batch_reads_note_text(draw, i)}}}});
        bench_support::write_ops(server, ops, kBatchReadsWritesPerCall);
        ops.clear();
        for (int i = 0; i < kBatchReadsConcepts; ++i)
            ops.push_back({{"tool", "create"},
                           {"args",
                            {{"kind", "concept"},
                             {"name", fmt::format("concept {} {}", i, batch_reads_vocabulary()[i % 4][i])},
                             {"description", batch_reads_note_text(draw, i, 40)},
                             {"skip_dedup_check", true}}}});
        for (const auto& entry : bench_support::checked_ops(server, json(ops)).results)
            ids.push_back(entry["result"]["id"].get<std::string>());
    });
    return file;
}

// ------------------------------------------------------------ measuring

// The samples of one program over a case's rounds, by counter name, and the
// failures seen.
struct BatchReadsFigures {
    std::map<std::string, std::vector<double>> samples;
    int failed_ops = 0;  // the most in one request
    bool told = false;

    void add(const std::string& name, double value) { samples[name].push_back(value); }

    // Counts the failed entries of `reply`; their number.
    int count(const bench_support::OpsReply& reply) {
        const int failed = bench_support::failed_ops(reply.results, told);
        failed_ops = std::max(failed_ops, failed);
        return failed;
    }

    // Sends `ops` as one request, counting its failures; its milliseconds.
    double timed(StdioServer& server, const json& ops) {
        bench_support::OpsReply reply;
        const double ms = bench_support::elapsed_ms([&] { reply = bench_support::send_ops(server, ops); });
        count(reply);
        return ms;
    }

    // The median of `times` requests of `ops` one after another: a read alone,
    // whose time moves with the load of the processor it runs on.
    double alone(StdioServer& server, const json& ops, int times) {
        std::vector<double> ms;
        for (int i = 0; i < times; ++i) ms.push_back(timed(server, ops));
        return bench_support::median_of(ms);
    }

    // Sends `requests` all at once and reads their replies in whatever order
    // they come; the milliseconds until the last, and the failed operations
    // of all of them kept as "failed_all".
    double timed_at_once(StdioServer& server, const std::vector<json>& requests) {
        int failed = 0;
        const double ms = bench_support::elapsed_ms([&] {
            for (const json& ops : requests) server.post(ops.dump());
            for (std::size_t i = 0; i < requests.size(); ++i)
                failed += count(bench_support::ops_reply(server.next_reply()));
        });
        add("failed_all", failed);
        return ms;
    }
};

// Runs a case: a server of each program on `db` (held to VANTU_BENCH_CPUS
// processors), warmed by `warm`, then per iteration one `round` per program
// in turn. `round` returns the time of the requests the case times, records
// "one_at_a_time_ms" and may record more samples. Reports the median of each
// sample per program, the ratios, and the failures.
template <class Warm, class Round>
void batch_reads_run(benchmark::State& state, const std::filesystem::path& db, Warm&& warm, Round&& round) {
    const auto programs = batch_reads_programs();
    std::vector<std::unique_ptr<StdioServer>> servers;
    std::vector<BatchReadsFigures> figures(programs.size());
    for (const auto& program : programs) {
        servers.push_back(batch_reads_server(program.second, db, bench_support::chosen_server_cpus()));
        warm(*servers.back());
    }
    for (auto _ : state) {
        std::vector<double> ms;
        for (std::size_t p = 0; p < programs.size(); ++p) {
            ms.push_back(round(*servers[p], figures[p]));
            figures[p].add("ms", ms.back());
            figures[p].add("x_one_at_a_time", ms.back() / figures[p].samples["one_at_a_time_ms"].back());
        }
        if (ms.size() > 1) figures[0].add("x_base", ms[0] / ms[1]);
        state.SetIterationTime(ms[0] / 1000);
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
        for (const auto& [name, values] : figures[p].samples)
            state.counters[programs[p].first + name] = name == "failed_all"
                                                           ? *std::max_element(values.begin(), values.end())
                                                           : bench_support::median_of(values);
        state.counters[programs[p].first + "failed_ops"] = figures[p].failed_ops;
    }
}

// Sends each of `ops` in a request of its own, which warms the server; the
// process stops when one fails or finds nothing (a read that finds nothing
// would time nothing).
void batch_reads_warm(StdioServer& server, const json& ops) {
    for (const json& op : ops) {
        if (bench_support::checked_ops(server, json::array({op})).results[0]["result"].empty()) {
            fmt::print(stderr, "nothing found: {}\n", op.dump().substr(0, 300));
            std::abort();
        }
    }
}

// A request of `count` copies of `op`.
json batch_reads_copies(const json& op, int count) { return json(std::vector<json>(count, op)); }

// ----------------------------------------------------------------- cases

// Argument: the number of slow searches in the request.
void BM_SlowSearchBatch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const json alone = json::array({batch_reads_slow_search()});
    const json batch = batch_reads_copies(batch_reads_slow_search(), count);
    batch_reads_run(
        state, batch_reads_runs_file(false), [&](StdioServer& server) { batch_reads_warm(server, alone); },
        [&](StdioServer& server, BatchReadsFigures& figures) {
            const double op_ms = figures.alone(server, alone, kBatchReadsAloneTimes);
            figures.add("op_ms", op_ms);
            figures.add("one_at_a_time_ms", count * op_ms);
            return figures.timed(server, batch);
        });
    state.SetLabel(fmt::format("{} x search_note c*20 in one request", count));
}
// The short batches, whose times move with the machine's load, get more
// rounds.
BENCHMARK(BM_SlowSearchBatch)->Arg(12)->Arg(24)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowSearchBatch)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kBatchReadsRequestsAtOnce = 8;
constexpr int kBatchReadsOpsPerRequest = 100;

void BM_SlowSearchRequestsAtOnce(benchmark::State& state) {
    const json alone = json::array({batch_reads_slow_search()});
    const std::vector<json> requests(kBatchReadsRequestsAtOnce,
                                     batch_reads_copies(batch_reads_slow_search(), kBatchReadsOpsPerRequest));
    batch_reads_run(
        state, batch_reads_runs_file(false), [&](StdioServer& server) { batch_reads_warm(server, alone); },
        [&](StdioServer& server, BatchReadsFigures& figures) {
            const double op_ms = figures.alone(server, alone, kBatchReadsAloneTimes);
            figures.add("op_ms", op_ms);
            figures.add("one_at_a_time_ms", kBatchReadsRequestsAtOnce * kBatchReadsOpsPerRequest * op_ms);
            return figures.timed_at_once(server, requests);
        });
    state.SetLabel(fmt::format("{} requests of {} x search_note c*20 at once", kBatchReadsRequestsAtOnce,
                               kBatchReadsOpsPerRequest));
}
BENCHMARK(BM_SlowSearchRequestsAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MixedRequestsAtOnce(benchmark::State& state) {
    const json search = json::array({batch_reads_slow_search()});
    const json recall = json::array({batch_reads_slow_recall()});
    json mixed = json::array();
    for (int i = 0; i < kBatchReadsOpsPerRequest; ++i)
        mixed.push_back(i % 2 == 0 ? batch_reads_slow_search() : batch_reads_slow_recall());
    const std::vector<json> requests(kBatchReadsRequestsAtOnce, mixed);
    batch_reads_run(
        state, batch_reads_runs_file(true),
        [&](StdioServer& server) {
            batch_reads_warm(server, search);
            batch_reads_warm(server, recall);
        },
        [&](StdioServer& server, BatchReadsFigures& figures) {
            const double op_ms = figures.alone(server, search, kBatchReadsAloneTimes);
            const double recall_ms = figures.alone(server, recall, kBatchReadsAloneTimes);
            figures.add("op_ms", op_ms);
            figures.add("recall_ms", recall_ms);
            figures.add("one_at_a_time_ms",
                        kBatchReadsRequestsAtOnce * kBatchReadsOpsPerRequest / 2.0 * (op_ms + recall_ms));
            return figures.timed_at_once(server, requests);
        });
    state.SetLabel(fmt::format("{} requests of {} x (search_note, memory_recall) at once", kBatchReadsRequestsAtOnce,
                               kBatchReadsOpsPerRequest / 2));
}
BENCHMARK(BM_MixedRequestsAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OrdinarySearchBatch(benchmark::State& state) {
    const auto& searches = batch_reads_ordinary_searches();
    const json batch(searches);
    batch_reads_run(
        state, batch_reads_ordinary_file().path, [&](StdioServer& server) { batch_reads_warm(server, batch); },
        [&](StdioServer& server, BatchReadsFigures& figures) {
            std::vector<double> each;
            for (const json& op : searches) each.push_back(figures.timed(server, json::array({op})));
            double sum = 0;
            for (double ms : each) sum += ms;
            figures.add("op_ms", bench_support::median_of(each));
            figures.add("one_at_a_time_ms", sum);
            return figures.timed(server, batch);
        });
    state.SetLabel(
        fmt::format("{} different search_note over {} notes in one request", searches.size(), kBatchReadsNotes));
}
BENCHMARK(BM_OrdinarySearchBatch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kBatchReadsGets = 8;

void BM_GetBatch(benchmark::State& state) {
    const auto& ids = batch_reads_ordinary_file().ids;
    json batch = json::array();
    for (int i = 0; i < kBatchReadsGets; ++i) batch.push_back({{"tool", "get"}, {"args", {{"id", ids[i]}}}});
    batch_reads_run(
        state, batch_reads_ordinary_file().path, [&](StdioServer& server) { batch_reads_warm(server, batch); },
        [&](StdioServer& server, BatchReadsFigures& figures) {
            const double one_ms = figures.alone(server, json::array({batch[0]}), kBatchReadsAloneTimes);
            double sum = 0;
            for (const json& op : batch) sum += figures.timed(server, json::array({op}));
            const double ms = figures.timed(server, batch);
            figures.add("one_get_ms", one_ms);
            figures.add("x_one_get", ms / one_ms);
            figures.add("one_at_a_time_ms", sum);
            return ms;
        });
    state.SetLabel(fmt::format("{} x get of a concept in one request", kBatchReadsGets));
}
BENCHMARK(BM_GetBatch)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kBatchReadsHundredGets = 100;

// The file of 100 notes of 120 words and 100 notes of 50 KiB (their ids kept,
// the short ones first).
const BatchReadsFile& batch_reads_gets_file() {
    static BatchReadsFile file;
    if (!file.path.empty()) return file;
    batch_reads_make(file, "vantu-batch-reads-gets-", [](StdioServer& server, std::vector<std::string>& ids) {
        std::mt19937 draw(6567);
        for (const bool large : {false, true}) {
            json ops = json::array();
            for (int i = 0; i < kBatchReadsHundredGets; ++i) {
                std::string text = batch_reads_note_text(draw, i);
                if (large) {
                    while (text.size() < (std::size_t{50} << 10)) text += " " + batch_reads_note_text(draw, i);
                    text = std::string(vantu::utf8_prefix(text, std::size_t{50} << 10));
                }
                ops.push_back({{"tool", "create"},
                               {"args", {{"kind", "note"}, {"name", fmt::format("get {}", i)}, {"content", text}}}});
            }
            for (const auto& entry : bench_support::checked_ops(server, ops).results)
                ids.push_back(entry["result"]["id"].get<std::string>());
        }
    });
    return file;
}

// Argument: 0 for the notes of 120 words, 1 for those of 50 KiB.
void BM_HundredGets(benchmark::State& state) {
    const auto& file = batch_reads_gets_file();
    const bool large = state.range(0) != 0;
    json batch = json::array();
    for (int i = 0; i < kBatchReadsHundredGets; ++i)
        batch.push_back({{"tool", "get"}, {"args", {{"id", file.ids[(large ? kBatchReadsHundredGets : 0) + i]}}}});
    batch_reads_run(
        state, file.path, [&](StdioServer& server) { batch_reads_warm(server, batch); },
        [&](StdioServer& server, BatchReadsFigures& figures) {
            double sum = 0;
            for (const json& op : batch) sum += figures.timed(server, json::array({op}));
            figures.add("one_at_a_time_ms", sum);
            return figures.timed(server, batch);
        });
    state.SetLabel(
        fmt::format("{} x get of a note of {} in one request", kBatchReadsHundredGets, large ? "50 KiB" : "120 words"));
}
BENCHMARK(BM_HundredGets)->Arg(0)->Arg(1)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
