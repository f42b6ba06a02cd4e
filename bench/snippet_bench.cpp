// The search snippet of one matching row, made by our excerpt function
// (vantu_snippet) and by the text index's built-in snippet() in the same
// process, on the same file, table and rows, with the arguments the text
// store passes (body column, no markers, "...", 200 tokens).
//
// Rows: an ordinary text of words ("words", where both give the same text),
// and runs of one character of 1,000 to 8,000 bytes (under the store's 8 KiB
// snippet limit) found by a 20-character run (one match spanning the whole
// run) and by "ccc" (a match at every character). Reported: time per row and
// "bytes", the length of the snippet. The built-in's time grows with the
// square of the row's matches and, for "ccc", its text with the row's length
// (it writes the text again for every match); ours grows with the row.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "vantu/db/connection.hpp"

namespace {

struct SnippetBenchRow {
    std::string body;
    std::string match;
};

SnippetBenchRow snippet_bench_row(int shape, int size) {
    if (shape == 0) {
        static const char* const words[] = {"graph", "vertex", "edge", "river", "stone", "amber", "light", "query"};
        std::string body;
        for (int i = 0; body.size() < static_cast<std::size_t>(size); ++i) body += std::string(words[i % 8]) + " ";
        return {body, "\"amber light\""};
    }
    const std::string run(static_cast<std::size_t>(size), 'c');
    return {run + " tail", shape == 1 ? "\"" + std::string(20, 'c') + "\"" : "\"ccc\""};
}

void BM_Snippet(benchmark::State& state) {
    const bool ours = state.range(0) == 1;
    const auto row = snippet_bench_row(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    const auto path = std::filesystem::temp_directory_path() / ("vantu-snippet-bench-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    auto conn = vantu::open_connection(path.string(), vantu::kWriterOpenFlags);
    if (!conn) {
        state.SkipWithError("cannot open the database");
        return;
    }
    sqlite3* db = conn->get();
    sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(subject_id, kind, title, body, tags, tokenize='trigram')",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (title, body) VALUES ('', ?1)", -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, row.body.data(), static_cast<int>(row.body.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_finalize(insert);

    const std::string sql = std::string("SELECT ") + (ours ? "vantu_snippet" : "snippet") +
                            "(t, 3, '', '', '...', 200) FROM t WHERE t MATCH ?1";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, row.match.data(), static_cast<int>(row.match.size()), SQLITE_TRANSIENT);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (sqlite3_step(st) != SQLITE_ROW) {
            state.SkipWithError("no matching row");
            break;
        }
        bytes = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.counters["bytes"] = static_cast<double>(bytes);
    conn->close();
    std::filesystem::remove(path);
}

// Arguments: {0 built-in, 1 ours} x shape {0 words, 1 long run match, 2 "ccc"} x row bytes.
BENCHMARK(BM_Snippet)
    ->ArgNames({"ours", "shape", "bytes"})
    ->ArgsProduct({{0, 1}, {0}, {2000, 8000}})
    ->ArgsProduct({{0, 1}, {1, 2}, {1000, 4000, 8000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
