// The kg verbs through the dispatcher (the verb registry of a server with the
// kg pack, audit records included) on a database file, each against plain
// SQLite doing the same work on the same file and schema in the same run.
//
// Every benchmark times both sides alternately and reports the medians as
// "verb_us" and "plain_us" and their quotient as "ratio". The batch benchmarks
// run through the `request` tool as a client's call does; the ".../stdio"
// variants send each call to a `vantu-mcp` process over its standard input and
// output, on the same database file.
//
// The database (default 100k notes, 20k entities, 50k edges; set
// VANTU_BENCH_NOTES, VANTU_BENCH_ENTITIES, VANTU_BENCH_EDGES to change) is
// generated once through the stores and kept in the build folder; each run
// works on a copy of it.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "runtime_bench_support.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/mcp/request_tool.hpp"
#include "vantu/mcp/server.hpp"
#include "vantu/mcp/startup.hpp"
#include "vantu/pack_kg/inline_verbs.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/types/text.hpp"

#ifndef VANTU_BENCH_CACHE_DIR
#define VANTU_BENCH_CACHE_DIR ""
#endif
#ifndef VANTU_MCP_BIN
#define VANTU_MCP_BIN "vantu-mcp"
#endif

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kNs = "local";

// An unset or empty variable gives the fallback. Text that is not a number reads as 0 and is
// raised to 1, as is a negative value, because the sizes serve as divisors in `generate` and
// `pick`.
int env_size(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::max(1, std::atoi(text));
}

// The environment is read whenever a member is left to its default initializer. Giving all three
// values, as `walk_fx` does, bypasses it, and so bypasses the minimum of 1 as well.
struct Sizes {
    int notes = env_size("VANTU_BENCH_NOTES", 100'000);
    int entities = env_size("VANTU_BENCH_ENTITIES", 20'000);
    int edges = env_size("VANTU_BENCH_EDGES", 50'000);
};

// The index fills the last group, zero-padded to its twelve digits: entity 7 is
// e0000000-0000-4000-8000-000000000007. Benchmarks can thus compute the id of a generated row
// instead of querying for it, and the differing prefixes keep entities, notes and edges apart. The
// result of the parse is used unchecked, so `i` must not be negative.
Uuid entity_uuid(int i) { return *parse_uuid(fmt::format("e0000000-0000-4000-8000-{:012d}", i)); }
Uuid note_uuid(int i) { return *parse_uuid(fmt::format("a0000000-0000-4000-8000-{:012d}", i)); }
Uuid edge_uuid(int i) { return *parse_uuid(fmt::format("ed000000-0000-4000-8000-{:012d}", i)); }

constexpr const char* kWords[] = {"amber",  "basalt",  "cedar",   "delta",   "ember",  "fjord",  "garnet",   "harbor",
                                  "indigo", "juniper", "kelp",    "lantern", "marble", "nectar", "obsidian", "pepper",
                                  "quartz", "raven",   "saffron", "tundra",  "umber",  "velvet", "willow",   "xenon",
                                  "yarrow", "zephyr",  "acorn",   "birch",   "cobalt", "dune",   "flint",    "glacier"};
constexpr int kWordCount = static_cast<int>(std::size(kWords));
// Rows take their kind by index modulo the length of these arrays, so each kind gets an almost
// equal share. BM_ListNotesOfKind indexes `kNoteKinds` in the same way.
constexpr const char* kEntityKinds[] = {"concept", "document", "dataset",  "project",
                                        "person",  "org",      "artifact", "service"};
constexpr const char* kNoteKinds[] = {"observation", "insight", "question", "decision", "reference"};

// The same seed gives the same words. `one_hop_pair` relies on this to rebuild the name of a
// stored entity from its index, so a change to the word list or to the drawing here makes a
// database that is already cached disagree with the benchmarks.
std::string words(std::uint64_t seed, int n) {
    std::mt19937_64 rng(seed);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % kWordCount];
    }
    return out;
}

TextTime text_time() {
    // The tick of `system_clock` differs between standard libraries, so the time is converted to
    // nanoseconds explicitly.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Fills a new database through the stores, in batches of 1000 per transaction.
void generate(const std::filesystem::path& db, const Sizes& sizes) {
    auto rt = bench_support::open_bench_runtime(bench_support::bench_runtime_config(db));
    auto entities = *rt.entity_store(kNs);
    auto notes = *rt.note_store(kNs);
    auto graph = *rt.graph_store(kNs);
    auto entity_text = *rt.entity_text_store(kNs);
    auto note_text = *rt.note_text_store(kNs);
    constexpr int kBatch = 1000;
    // Times start 1,000 seconds in the past and rise by one microsecond per row. Rows of one table
    // thus have distinct times, which gives pages sorted by `created_at` a definite order, and at
    // the default sizes they are all older than what the write benchmarks add.
    const std::int64_t base = now_micros() - 1'000'000'000;
    for (int start = 0; start < sizes.entities; start += kBatch) {
        std::vector<Entity> rows;
        std::vector<TextDocument> docs;
        for (int i = start; i < std::min(sizes.entities, start + kBatch); ++i) {
            Entity e;
            e.id = entity_uuid(i);
            e.namespace_ = kNs;
            e.kind = kEntityKinds[i % std::size(kEntityKinds)];
            // Ending the name with the index makes it unique even where two entities draw the same
            // pair of words.
            e.name = fmt::format("{} {}", words(i, 2), i);
            // The offsets of 7,000,000 here and 9,000,000 for notes keep these seeds apart from
            // those of the names, which start at 0.
            e.description = words(i + 7'000'000, 6);
            e.created_at = e.updated_at = base + i;
            TextDocument doc;
            doc.subject_id = e.id;
            doc.kind = SubstrateKind::Entity;
            doc.title = e.name;
            doc.body = e.name + " " + *e.description;
            doc.namespace_ = kNs;
            doc.updated_at = text_time();
            // The document has copied the id and the name by now; moving the row any earlier would
            // leave it empty strings to copy.
            rows.push_back(std::move(e));
            docs.push_back(std::move(doc));
        }
        // Records and their search text are written by separate calls, and a failure of either
        // ends the process. `cached_database` then never reaches its rename, so no partly filled
        // file is taken for a finished one.
        if (!entities->upsert_entities(std::move(rows)) || !entity_text->fts_upsert_batch(docs)) std::abort();
    }
    for (int start = 0; start < sizes.notes; start += kBatch) {
        std::vector<Note> rows;
        std::vector<TextDocument> docs;
        for (int i = start; i < std::min(sizes.notes, start + kBatch); ++i) {
            Note n;
            n.id = note_uuid(i);
            n.namespace_ = kNs;
            n.kind = kNoteKinds[i % std::size(kNoteKinds)];
            n.status = "active";
            n.content = fmt::format("note {} {}", i, words(i + 9'000'000, 10));
            n.salience = 0.5;
            n.decay_factor = 0.0;
            n.created_at = n.updated_at = base + i;
            TextDocument doc;
            doc.subject_id = n.id;
            doc.kind = SubstrateKind::Note;
            doc.body = n.content;
            doc.namespace_ = kNs;
            doc.updated_at = text_time();
            rows.push_back(std::move(n));
            docs.push_back(std::move(doc));
        }
        if (!notes->upsert_notes(std::move(rows)) || !note_text->fts_upsert_batch(docs)) std::abort();
    }
    // The fixed seed yields the same targets each time a database of the same sizes is generated.
    std::mt19937_64 rng(42);
    const EdgeRelation relations[] = {EdgeRelation::DependsOn, EdgeRelation::PartOf, EdgeRelation::Enables,
                                      EdgeRelation::DerivedFrom};
    for (int start = 0; start < sizes.edges; start += kBatch) {
        std::vector<GraphEdge> rows;
        for (int i = start; i < std::min(sizes.edges, start + kBatch); ++i) {
            GraphEdge g;
            g.namespace_ = kNs;
            g.id = edge_uuid(i);
            // Every entity gets outgoing edges; targets are spread at random.
            g.source_id = entity_uuid(i % sizes.entities);
            // At the default sizes entities 0 to 9,999 are the source of three edges and the
            // others of two; in the walk graph, with 5,000 edges for 10,000 entities, only the
            // first 5,000 are a source. A target may equal its source, so loops can occur.
            g.target_id = entity_uuid(static_cast<int>(rng() % sizes.entities));
            // The default entity count is a multiple of four, so all generated edges leaving one
            // entity share a relation: edges 6, 20,006 and 40,006 all leave entity 6 and all are
            // Enables.
            g.relation = relations[i % std::size(relations)];
            g.weight = 0.5;
            g.created_at = g.updated_at = base + i;
            rows.push_back(g);
        }
        if (!graph->upsert_edges(std::move(rows))) std::abort();
    }
}

std::filesystem::path cached_database(const Sizes& sizes) {
    std::filesystem::path dir = VANTU_BENCH_CACHE_DIR;
    // The build may leave the directory unset, in which case the database goes to the system's
    // temporary folder.
    if (dir.empty()) dir = std::filesystem::temp_directory_path();
    // The name records the three sizes and the number of migrations, so a change to either leads
    // to a new file. It does not reflect the code of `generate` or `words`: after editing those,
    // delete the cached file by hand.
    const auto cached = dir / fmt::format("kg-dispatch-{}n-{}e-{}g-v{}.db", sizes.notes, sizes.entities, sizes.edges,
                                          MIGRATIONS.size());
    if (std::filesystem::exists(cached)) return cached;
    // Generation happens in a randomly named directory beside the target, and the finished file is
    // then renamed into place. An interrupted run leaves only that directory behind, and two
    // processes generating at once do not write to the same file.
    const auto fresh = dir / fmt::format("kg-dispatch-building-{}", std::random_device()());
    std::filesystem::create_directories(fresh);
    const auto start = Clock::now();
    generate(fresh / "bench.db", sizes);
    fmt::print(stderr, "generated {} in {:.1f} s\n", cached.string(),
               std::chrono::duration<double>(Clock::now() - start).count());
    // The handles opened in `generate` are out of scope by now. Only `bench.db` itself is kept,
    // and whatever else lies in the building directory is deleted with it.
    std::filesystem::rename(fresh / "bench.db", cached);
    // Passing an error code keeps a failed clean-up from throwing away the run.
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
    return cached;
}

// A statement prepared once on the plain connection.
class Plain {
public:
    Plain(sqlite3* db, const std::string& sql) {
        // The persistent flag tells SQLite that the statement will be kept and reused many times.
        // Preparation happens before the timed loop, so the plain side's times do not include
        // parsing SQL.
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
            fmt::print(stderr, "plain prepare failed: {}: {}\n", sql, sqlite3_errmsg(db));
            std::abort();
        }
    }
    ~Plain() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement a second time.
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    Plain& bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy at once, so callers may pass temporaries
        // such as the result of `format_uuid`. Parameters count from 1, whereas the columns read
        // below count from 0.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Plain& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // True only for SQLITE_ROW. The end of the rows and an error both read as false, so callers
    // that depend on rows check what they collected.
    bool step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    // Call this after the last `step` and before binding again: SQLite refuses to bind a statement
    // that is still running, and an unfinished read keeps its read transaction open. Bound values
    // survive the reset.
    void done() { sqlite3_reset(stmt_); }
    std::string text(int i) const {
        // The text has to be fetched before its length, because fetching may convert the value and
        // so change the byte count. A NULL column becomes an empty string.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    double real(int i) const { return sqlite3_column_double(stmt_, i); }
    int columns() const { return sqlite3_column_count(stmt_); }
    // Every column of the current row as text, into a JSON object, as a reply row would be.
    json row() const {
        json out = json::object();
        // Keys are the result's column names, so an alias in the SQL decides the key and a
        // repeated name would overwrite the earlier value. Numbers become strings too.
        for (int i = 0; i < columns(); ++i) out[sqlite3_column_name(stmt_, i)] = text(i);
        return out;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

sqlite3* open_plain(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error instead of a new empty database. NOMUTEX
    // drops SQLite's own locking of the connection, so only one thread may use it at a time.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        std::abort();
    // The in-process server and the child process write to the same file, so this connection waits
    // up to 30 seconds for a lock instead of failing immediately.
    sqlite3_busy_timeout(db, 30'000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    return db;
}

void exec_plain(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fmt::print(stderr, "plain exec failed: {}: {}\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
}

// A `vantu-mcp` process with the kg pack on the database, spoken to line by line.
struct KgStdioServer {
    // The child gets the namespace that `generate` filled, so it sees the same records as the
    // in-process server and the plain statements.
    explicit KgStdioServer(const std::filesystem::path& db)
        : server(VANTU_MCP_BIN, {"--db", db.string(), "--pack", "kg", "--no-embed", "--namespace", kNs}) {}

    // One `request` tool call; the printed reply.
    std::string request(const std::string& ops) {
        const json reply = server.request(ops);
        // A reply without "result" did not carry out the call, so the run stops instead of timing
        // an error. An operation that fails inside the batch is a different case, which
        // `stdio_verb` checks in the text returned here.
        if (!reply.contains("result")) {
            fmt::print(stderr, "stdio call failed: {}\n", reply.dump());
            std::abort();
        }
        return reply["result"]["content"][0]["text"].get<std::string>();
    }

    bench_support::StdioServer server;
};

// A single operation in the request language: verb(name=value, ...).
std::string single_op(std::string_view verb, const json& params) {
    // Values are written as JSON and keys come in the object's sorted order: verb "list" with kind
    // "note" and limit 20 gives list(kind="note", limit=20). An empty object gives stats(), for
    // example.
    std::string out = std::string(verb) + "(";
    bool first = true;
    for (const auto& [key, value] : params.items()) {
        if (!first) out += ", ";
        first = false;
        out += key + "=" + value.dump();
    }
    return out + ")";
}

struct Fixture {
    explicit Fixture(Sizes wanted = Sizes{}) : sizes(wanted) {
        const auto cached = cached_database(sizes);
        dir = bench_support::fresh_bench_dir("vantu-kg-dispatch-");
        // The write benchmarks add rows, so they work on a copy and the cached database stays as
        // generated.
        std::filesystem::copy_file(cached, dir / "bench.db");
        // Packs are registered first, since the server is then built from the pack name "kg".
        mcp::register_builtin_packs();
        rt.emplace(bench_support::open_bench_runtime(bench_support::bench_runtime_config(dir / "bench.db")));
        auto made = mcp::McpServer::build(*rt, {"kg"});
        if (!made) std::abort();
        server = std::move(*made);
        plain = open_plain(dir / "bench.db");
        // The plain statements have to name the same full-text tables as the stores use, so the
        // names are derived from the namespace and not written out.
        note_fts = "fts_" + notes_text_table_key(kNs);
        entity_fts = "fts_" + entities_text_table_key(kNs);
    }
    ~Fixture() {
        // Users of the file go before the file: first the child process, then the plain
        // connection, then the server, and only then the runtime that the server was built on. The
        // directory is removed last, with an error code so that the destructor cannot throw.
        stdio.reset();
        sqlite3_close_v2(plain);
        server.reset();
        rt.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    json verb(std::string_view name, json params) {
        // Runs the verb in this process, with no request text to parse or print. An error ends the
        // run, because a call that fails quickly would otherwise pull the median down.
        auto out = server->registry().dispatch(name, std::move(params));
        if (!out) {
            fmt::print(stderr, "{} failed: {}\n", name, out.error().to_string());
            std::abort();
        }
        return std::move(*out);
    }
    std::string request(std::string ops) {
        auto out = mcp::request_tool_call(*server, mcp::RequestParams{std::move(ops), std::nullopt, std::nullopt});
        // Searches the printed reply, so it depends on the exact spacing of `"failed": 0`. One
        // failed operation in a batch is enough to stop the run.
        if (!out || out->find("\"failed\": 0") == std::string::npos) {
            fmt::print(stderr, "request failed: {}\n", out ? *out : out.error().message);
            std::abort();
        }
        return std::move(*out);
    }
    // The verb over the server's standard input and output; its reply parsed.
    json stdio_verb(std::string_view name, const json& params) {
        // The child process starts on the first call, which then includes the start-up time. The
        // median hides one such call; BM_CreateEntity starts the child beforehand because it
        // measures bare round trips.
        if (!stdio) stdio = std::make_unique<KgStdioServer>(dir / "bench.db");
        std::string text = stdio->request(single_op(name, params));
        json reply = json::parse(text);
        if (reply["summary"]["failed"] != 0) {
            fmt::print(stderr, "{} failed: {}\n", name, text);
            std::abort();
        }
        // Unwraps the single operation's result, so a benchmark can check the reply in the same
        // way on both call paths. Parsing the reply is part of the measured time.
        return reply["results"][0]["result"];
    }
    template <bool kStdio>
    json call(std::string_view name, json params) {
        // The path is chosen at compile time, so neither variant pays for a test at run time.
        if constexpr (kStdio) return stdio_verb(name, params);
        return verb(name, std::move(params));
    }

    Sizes sizes;
    std::filesystem::path dir;
    // Declared before `server`, which is built on it and must not outlive it.
    std::optional<Runtime> rt;
    std::unique_ptr<mcp::McpServer> server;
    std::unique_ptr<KgStdioServer> stdio;
    sqlite3* plain = nullptr;
    std::string note_fts, entity_fts;
    // Numbers the records written by the create benchmarks on both sides, so no text or name
    // repeats within a run.
    std::atomic<int> created{0};
};

Fixture& fx() {
    // Built on the first call. Benchmarks take the reference before their timed loop, so copying
    // the database and starting the server are not measured.
    static Fixture f;
    return f;
}

// The graph of the variable-length walks: 10,000 entities and 5,000 edges
// with random targets, no notes.
Fixture& walk_fx() {
    // With no notes here, `pick` must not be given this fixture's note count, as it would divide
    // by zero.
    static Fixture f(Sizes{0, 10'000, 5'000});
    return f;
}

using bench_support::median_of;

// Times `verb(i)` and `plain(i)` alternately on each iteration and reports
// their medians and the ratio verb / plain.
template <class Verb, class Plainly>
void paired(benchmark::State& state, Verb&& verb, Plainly&& plain) {
    // Alternating the two sides exposes both to the same drift in machine load and file growth,
    // which two separate loops would not. The library's own time column covers both calls
    // together, so only the counters tell them apart.
    std::vector<double> a, b;
    int i = 0;
    for (auto _ : state) {
        // Three clock readings serve both measurements, with `t1` ending one and starting the
        // other. Storing the samples comes after `t2` and is not counted in either.
        auto t0 = Clock::now();
        verb(i);
        auto t1 = Clock::now();
        plain(i);
        auto t2 = Clock::now();
        a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        ++i;
    }
    // Medians keep single slow calls, such as the one that starts the child process, from
    // dominating the result.
    const double va = median_of(a), vb = median_of(b);
    state.counters["verb_us"] = va;
    state.counters["plain_us"] = vb;
    state.counters["ratio"] = vb > 0 ? va / vb : 0;
}

// Spreads the i-th pick over the range with a fixed stride.
int pick(int i, int n) { return static_cast<int>((static_cast<std::int64_t>(i) * 7919 + 13) % n); }

// ---------------------------------------------------------------- reads

template <bool kStdio>
void BM_Get(benchmark::State& state) {
    auto& f = fx();
    // The id given to `get` does not say which kind of record it names, so the plain side tries
    // the entities first and then the notes. The ids used here are all notes, so the first lookup
    // finds nothing and its cost is part of the comparison.
    Plain entity(f.plain,
                 "SELECT id, namespace, kind, entity_type, name, description, properties, tags, created_at, "
                 "updated_at, deleted_at, merged_into, merge_event_id FROM entities WHERE id = ?1 AND "
                 "deleted_at IS NULL");
    Plain note(f.plain,
               "SELECT id, namespace, kind, status, name, content, salience, decay_factor, expires_at, "
               "properties, created_at, updated_at, deleted_at FROM notes WHERE id = ?1 AND deleted_at IS NULL");
    paired(
        state,
        [&](int i) {
            // Both sides get the same `i` and so read the same record. With 100,000 notes the
            // picks start at 13, 7,932 and 15,851, far enough apart that neighbouring calls do not
            // read neighbouring rows.
            json out = f.call<kStdio>("get", {{"id", format_uuid(note_uuid(pick(i, f.sizes.notes)))}});
            benchmark::DoNotOptimize(out);
        },
        [&](int i) {
            const std::string id = format_uuid(note_uuid(pick(i, f.sizes.notes)));
            json out;
            entity.bind(1, id);
            if (entity.step()) out = entity.row();
            entity.done();
            note.bind(1, id);
            if (note.step()) out = note.row();
            note.done();
            // Still null means neither statement found the row, so the file does not hold the
            // generated notes.
            if (out.is_null()) std::abort();
            benchmark::DoNotOptimize(out);
        });
}

template <bool kStdio>
void search_pair(benchmark::State& state, const char* kind, const std::string& fts, const char* table,
                 const char* columns) {
    auto& f = fx();
    // FTS5 orders by `rank` with the best match first. `snippet` counts columns from 0, so 3 is
    // the table's fourth column, and 16 is the largest number of tokens in the excerpt.
    Plain match(f.plain, fmt::format("SELECT subject_id, rank, title, snippet({0}, 3, '', '', '...', 16) FROM {0} "
                                     "WHERE {0} MATCH ?1 AND namespace = ?2 ORDER BY rank LIMIT 10",
                                     fts));
    Plain load(f.plain, fmt::format("SELECT {} FROM {} WHERE id = ?1 AND deleted_at IS NULL", columns, table));
    paired(
        state,
        [&](int i) {
            auto out =
                f.template call<kStdio>("search", {{"kind", kind}, {"query", kWords[i % kWordCount]}, {"limit", 10}});
            // The generated texts are made of these same words, so an empty answer points to a
            // broken search or index and not to an unlucky query.
            if (out.empty()) std::abort();
            benchmark::DoNotOptimize(out);
        },
        [&](int i) {
            json out = json::array();
            // The double quotes make the word an FTS5 string, so it cannot be read as query
            // syntax.
            match.bind(1, fmt::format("\"{}\"", kWords[i % kWordCount])).bind(2, std::string(kNs));
            // Keeps the ids in the order of `out`, so that `ids[k]` belongs to `out[k]` when the
            // records are added below.
            std::vector<std::string> ids;
            while (match.step()) {
                out.push_back(match.row());
                ids.push_back(match.text(0));
            }
            match.done();
            for (std::size_t k = 0; k < ids.size(); ++k) {
                load.bind(1, ids[k]);
                // A hit whose record is deleted stays in the list without a "record".
                if (load.step()) out[k]["record"] = load.row();
                load.done();
            }
            if (out.empty()) std::abort();
            benchmark::DoNotOptimize(out);
        });
}

template <bool kStdio>
void BM_SearchEntities(benchmark::State& state) {
    search_pair<kStdio>(state, "entity", fx().entity_fts, "entities", "kind, properties, tags");
}
template <bool kStdio>
void BM_SearchNotes(benchmark::State& state) {
    search_pair<kStdio>(state, "note", fx().note_fts, "notes",
                        "id, namespace, kind, status, name, content, salience, decay_factor, expires_at, properties, "
                        "created_at, updated_at, deleted_at");
}

// Notes of one kind, newest first, 20 per page.
template <bool kStdio>
void BM_ListNotesOfKind(benchmark::State& state) {
    auto& f = fx();
    Plain page(f.plain,
               "SELECT id, namespace, kind, status, name, content, salience, decay_factor, expires_at, "
               "properties, created_at, updated_at, deleted_at FROM notes WHERE namespace = ?1 AND kind = ?2 "
               "AND deleted_at IS NULL ORDER BY created_at DESC LIMIT 20 OFFSET ?3");
    paired(
        state,
        [&](int i) {
            // Kind and page both follow `i` modulo 5, so there are five distinct queries: `i` = 3
            // always asks for "decision" at offset 60.
            json out = f.call<kStdio>("list", {{"kind", "note"},
                                               {"note_kind", kNoteKinds[i % std::size(kNoteKinds)]},
                                               {"limit", 20},
                                               {"offset", (i % 5) * 20}});
            // A short page would make the work unequal. The deepest query reads rows 81 to 100 of
            // "reference", one note in five, so the database needs at least 500 notes.
            if (out.size() != 20) std::abort();
            benchmark::DoNotOptimize(out);
        },
        [&](int i) {
            json out = json::array();
            page.bind(1, std::string(kNs)).bind(2, std::string(kNoteKinds[i % std::size(kNoteKinds)]));
            page.bind(3, std::int64_t{(i % 5) * 20});
            while (page.step()) out.push_back(page.row());
            page.done();
            if (out.size() != 20) std::abort();
            benchmark::DoNotOptimize(out);
        });
}

// Stops the run when the entity is not live in the namespace.
void plain_require_entity(Plain& exists, const std::string& id) {
    // Only the presence of a row matters. The statement is reset before the check, which leaves it
    // ready for the next call.
    exists.bind(1, id).bind(2, std::string(kNs));
    const bool found = exists.step();
    exists.done();
    if (!found) std::abort();
}

// Adds "name" and "kind" to each row from the entity named by its `key`.
void plain_add_labels(Plain& label, json& rows, const char* key) {
    // Changes the rows in place, with one lookup per row. A row whose entity is not found keeps
    // its other fields and gets no label.
    for (auto& row : rows) {
        label.bind(1, row[key].get<std::string>());
        if (label.step()) {
            row["name"] = label.text(0);
            row["kind"] = label.text(1);
        }
        label.done();
    }
}

// Outgoing and incoming neighbours of an entity with their labels.
template <bool kStdio>
void BM_Neighbors(benchmark::State& state) {
    auto& f = fx();
    Plain exists(f.plain, "SELECT 1 FROM entities WHERE id = ?1 AND namespace = ?2 AND deleted_at IS NULL");
    // The two halves are the outgoing and the incoming edges. A compound select takes its column
    // names from the first half, so the far end of an incoming edge also appears as "target_id",
    // and one key is enough for adding the labels. UNION ALL removes no duplicates: a loop is
    // listed once in each direction.
    Plain edges(f.plain,
                "SELECT target_id, id, relation, weight FROM graph_edges WHERE namespace = ?1 AND "
                "source_id = ?2 AND deleted_at IS NULL UNION ALL SELECT source_id, id, relation, weight "
                "FROM graph_edges WHERE namespace = ?1 AND target_id = ?2 AND deleted_at IS NULL");
    Plain label(f.plain, "SELECT name, kind, deleted_at FROM entities WHERE id = ?1");
    paired(
        state,
        [&](int i) {
            json out = f.call<kStdio>(
                "neighbors", {{"id", format_uuid(entity_uuid(pick(i, f.sizes.entities)))}, {"direction", "both"}});
            benchmark::DoNotOptimize(out);
        },
        [&](int i) {
            const std::string id = format_uuid(entity_uuid(pick(i, f.sizes.entities)));
            // The existence check is inside the timed part, so the plain side pays for it on each
            // call.
            plain_require_entity(exists, id);
            json out = json::array();
            edges.bind(1, std::string(kNs)).bind(2, id);
            while (edges.step()) out.push_back(edges.row());
            edges.done();
            plain_add_labels(label, out, "target_id");
            benchmark::DoNotOptimize(out);
        });
}

// Two levels of outgoing edges from an entity, with the labels of the reached records.
template <bool kStdio>
void BM_TraverseDepth2(benchmark::State& state) {
    auto& f = fx();
    Plain exists(f.plain, "SELECT 1 FROM entities WHERE id = ?1 AND namespace = ?2 AND deleted_at IS NULL");
    Plain out_edges(f.plain,
                    "SELECT target_id, id, weight FROM graph_edges WHERE namespace = ?1 AND source_id = ?2 "
                    "AND deleted_at IS NULL");
    Plain label(f.plain, "SELECT name, kind, deleted_at FROM entities WHERE id = ?1");
    paired(
        state,
        [&](int i) {
            json out = f.call<kStdio>(
                "traverse", {{"roots", {format_uuid(entity_uuid(pick(i, f.sizes.entities)))}}, {"max_depth", 2}});
            benchmark::DoNotOptimize(out);
        },
        [&](int i) {
            const std::string root = format_uuid(entity_uuid(pick(i, f.sizes.entities)));
            plain_require_entity(exists, root);
            // `seen` holds all records reached so far, `frontier` only those of the last level. A
            // linear search of `seen` is enough: with at most three outgoing edges per entity at
            // the default sizes, two levels reach no more than 1 + 3 + 9 = 13 records.
            std::vector<std::string> seen{root}, frontier{root};
            json nodes = json::array({{{"id", root}, {"depth", 0}}});
            for (int depth = 1; depth <= 2; ++depth) {
                std::vector<std::string> next;
                for (const auto& from : frontier) {
                    out_edges.bind(1, std::string(kNs)).bind(2, from);
                    while (out_edges.step()) {
                        std::string to = out_edges.text(0);
                        // The first arrival fixes a record's depth and its "via_edge". With edges
                        // R to A, R to B, A to B and A to C, the result is R at 0, A and B at 1
                        // and C at 2; the edge from A to B adds nothing. Loops are dropped by the
                        // same test.
                        if (std::find(seen.begin(), seen.end(), to) != seen.end()) continue;
                        seen.push_back(to);
                        next.push_back(to);
                        nodes.push_back({{"id", to}, {"depth", depth}, {"via_edge", out_edges.text(1)}});
                    }
                    out_edges.done();
                }
                // The next level starts only from records found at this one, so no entity is
                // expanded twice.
                frontier = std::move(next);
            }
            plain_add_labels(label, nodes, "id");
            benchmark::DoNotOptimize(nodes);
        });
}

// Edges of one relation, oldest first, 100 per page.
template <bool kStdio>
void BM_ListEdgesByRelation(benchmark::State& state) {
    auto& f = fx();
    // The stored names of the four relations that `generate` uses, so each of them has edges to
    // list.
    constexpr const char* kRelations[] = {"depends_on", "part_of", "enables", "derived_from"};
    Plain page(f.plain,
               "SELECT namespace, id, source_id, target_id, relation, weight, created_at, updated_at, deleted_at, "
               "metadata, target_backend FROM graph_edges WHERE namespace = ?1 AND deleted_at IS NULL AND "
               "relation = ?2 ORDER BY created_at LIMIT 100");
    paired(
        state,
        [&](int i) {
            // No limit is passed, so the verb's own default page must be the 100 rows that the
            // plain statement asks for; the check below stops the run otherwise. That also takes
            // at least 400 generated edges.
            json out = f.call<kStdio>("list", {{"kind", "edge"}, {"relations", {kRelations[i % 4]}}});
            if (out.size() != 100) std::abort();
            benchmark::DoNotOptimize(out);
        },
        [&](int i) {
            json out = json::array();
            page.bind(1, std::string(kNs)).bind(2, std::string(kRelations[i % 4]));
            while (page.step()) out.push_back(page.row());
            page.done();
            if (out.size() != 100) std::abort();
            benchmark::DoNotOptimize(out);
        });
}

// The outgoing edges of the entity of a name and the names they reach, as
// one graph query given to `run` (which answers the reply's rows), against
// the plain statement: the named entity first, then its edges through the
// source index (CROSS JOIN fixes that order).
template <class Run>
void one_hop_pair(benchmark::State& state, Run&& run) {
    auto& f = fx();
    Plain hop(f.plain,
              "SELECT e.relation AS r_relation, b.name AS b_name FROM entities a CROSS JOIN graph_edges e ON "
              "e.source_id = a.id AND e.namespace = ?1 AND e.deleted_at IS NULL CROSS JOIN entities b ON b.id = "
              "e.target_id AND b.namespace = ?1 AND b.deleted_at IS NULL WHERE a.namespace = ?1 AND a.name = ?2 "
              "COLLATE NOCASE AND a.deleted_at IS NULL LIMIT 500");
    // Rebuilds the name that `generate` stored for entity `n`: the two words drawn from seed `n`,
    // then `n` itself.
    auto name = [&](int i) {
        const int n = pick(i, f.sizes.entities);
        return fmt::format("{} {}", words(n, 2), n);
    };
    paired(
        state,
        [&](int i) {
            // Doubled braces are fmt's escape for single ones, so the query reads MATCH (a {name:
            // '...'})-[r]->(b) RETURN r.relation, b.name. The generated names contain only
            // letters, digits and spaces, so they need no quoting of their own.
            json rows = run(
                json{{"query", fmt::format("MATCH (a {{name: '{}'}})-[r]->(b) RETURN r.relation, b.name", name(i))}});
            // Each picked entity must have an outgoing edge, so this benchmark needs at least as
            // many edges as entities.
            if (rows.empty()) std::abort();
            benchmark::DoNotOptimize(rows);
        },
        [&](int i) {
            json rows = json::array();
            hop.bind(1, std::string(kNs)).bind(2, name(i));
            while (hop.step()) rows.push_back(hop.row());
            hop.done();
            if (rows.empty()) std::abort();
            benchmark::DoNotOptimize(json{{"rows", std::move(rows)}});
        });
}

template <bool kStdio>
void BM_OneHopQueryByName(benchmark::State& state) {
    // The lambda returns by value, so the rows are copied out of the temporary reply before it is
    // destroyed.
    one_hop_pair(state, [](json params) { return fx().call<kStdio>("query", std::move(params))["rows"]; });
}

// The same query through the verb's function, without the dispatcher and its
// audit record: where the verb's time goes.
void BM_OneHopQueryFunction(benchmark::State& state) {
    // Takes the same query and namespace as the dispatched form, so the difference between the two
    // benchmarks is what the call path adds.
    one_hop_pair(state, [](const json& params) {
        auto out = kg::query_verb(*fx().rt, kNs, params);
        if (!out) std::abort();
        return (*out)["rows"];
    });
}

// Walks of 1 to `state.range(0)` hops from every entity of the walk graph
// (`range(1)`: 1 follows edges in both directions), against the best plain
// recursive statement for the same answer: each step starts from one row of
// the walk and finds its edges through the endpoint index.
void BM_VariableLengthQuery(benchmark::State& state) {
    auto& f = walk_fx();
    const auto hops = state.range(0);
    const bool both = state.range(1) == 1;
    // One member per direction walked: from the start entity `s` (first hop)
    // or from a walk row `w`, along the edge from its `near` end to its `far` end.
    auto member = [](const char* near, const char* far, bool first) {
        // In both templates {0} is the near column and {1} the far one. The first hop starts
        // `path` with the start id and the id reached; each further hop appends one more id and
        // adds its edge's weight to the total.
        std::string sql = first ? fmt::format(
                                      "SELECT s.id, e.{1}, 1, s.id || ',' || e.{1}, e.weight FROM entities s "
                                      "JOIN graph_edges e ON e.{0} = s.id",
                                      near, far)
                                : fmt::format(
                                      "SELECT w.start_id, e.{1}, w.depth + 1, w.path || ',' || e.{1}, "
                                      "w.total_weight + e.weight FROM walk w CROSS JOIN graph_edges e ON "
                                      "e.{0} = w.current_id",
                                      near, far);
        // Each hop also requires the record at its far end to be live and in the namespace, so a
        // walk cannot pass through a deleted entity.
        sql += fmt::format(
            " AND e.namespace = ?1 AND e.deleted_at IS NULL JOIN entities n ON n.id = e.{0} AND n.namespace = ?1 AND "
            "n.deleted_at IS NULL",
            far);
        // The depth test ends the recursion, and the path test keeps a walk from visiting a record
        // twice. Commas around both sides make only whole ids match: with path A,B a step back to
        // B looks for ,B, in ,A,B, and is dropped.
        if (!first)
            return sql +
                   fmt::format(" WHERE w.depth < ?2 AND instr(',' || w.path || ',', ',' || e.{} || ',') = 0", far);
        // A loop at the start is its first hop once, not once per direction.
        return sql + " WHERE s.namespace = ?1 AND s.deleted_at IS NULL" +
               (std::string_view(near) == "target_id" ? " AND e.source_id <> e.target_id" : "");
    };
    std::string start = member("source_id", "target_id", true);
    std::string step = member("source_id", "target_id", false);
    // Walking in both directions needs a second member for each part, with near and far exchanged:
    // the incoming edges.
    if (both) {
        start += " UNION ALL " + member("target_id", "source_id", true);
        step += " UNION ALL " + member("target_id", "source_id", false);
    }
    // The start members come first and the recursive ones after them. Each generated edge weighs
    // 0.5, so a walk of three hops totals 1.5 and walks of equal depth are ordered by their ids.
    // The sort needs the whole walk before LIMIT applies, so deeper walks cost more even when the
    // row count stays the same.
    Plain walk(f.plain,
               "WITH RECURSIVE walk(start_id, current_id, depth, path, total_weight) AS (" + start + " UNION ALL " +
                   step +
                   ") SELECT DISTINCT s.name AS a_name, r.name AS b_name, w.depth AS _depth, w.total_weight AS "
                   "_total_weight FROM walk w JOIN entities s ON s.id = w.start_id JOIN entities r ON r.id = "
                   "w.current_id WHERE r.namespace = ?1 AND r.deleted_at IS NULL ORDER BY w.depth, w.total_weight "
                   "DESC, w.start_id, w.current_id LIMIT 500");
    // For three hops this gives MATCH (a)-[*1..3]->(b), and with `both` set MATCH (a)-[*1..3]-(b).
    const std::string query = fmt::format("MATCH (a)-[*1..{}]{}(b) RETURN a.name, b.name", hops, both ? "-" : "->");
    // The query does not depend on the iteration, so it is enough to keep the counts of the last
    // one for the comparison after the loop.
    std::size_t verb_rows = 0, plain_rows = 0;
    paired(
        state,
        [&](int) {
            json out = f.verb("query", {{"query", query}});
            verb_rows = out["rows"].size();
            benchmark::DoNotOptimize(out);
        },
        [&](int) {
            json rows = json::array();
            walk.bind(1, std::string(kNs)).bind(2, static_cast<std::int64_t>(hops));
            while (walk.step()) rows.push_back(walk.row());
            walk.done();
            plain_rows = rows.size();
            benchmark::DoNotOptimize(rows);
        });
    if (verb_rows != plain_rows) state.SkipWithError("the verb and the plain statement answer different row counts");
    state.counters["rows"] = static_cast<double>(verb_rows);
}

// The three counts of the namespace as plain SQLite takes them.
struct PlainCounts {
    explicit PlainCounts(Fixture& f)
        : entities(f.plain, "SELECT COUNT(*) FROM entities WHERE namespace = ?1 AND deleted_at IS NULL"),
          edges(f.plain, "SELECT COUNT(*) FROM graph_edges WHERE namespace = ?1 AND deleted_at IS NULL"),
          notes(f.plain, "SELECT COUNT(*) FROM notes WHERE namespace = ?1 AND deleted_at IS NULL") {}
    json take() {
        json out;
        // Pointers, because a `Plain` cannot be copied.
        const std::pair<const char*, Plain*> counts[] = {{"entities", &entities}, {"edges", &edges}, {"notes", &notes}};
        for (const auto& [name, stmt] : counts) {
            stmt->bind(1, std::string(kNs));
            // COUNT(*) without grouping yields exactly one row, even for an empty table, so there
            // is no loop here.
            stmt->step();
            out[name] = stmt->integer(0);
            stmt->done();
        }
        return out;
    }
    Plain entities, edges, notes;
};

template <bool kStdio>
void BM_Stats(benchmark::State& state) {
    auto& f = fx();
    PlainCounts plain(f);
    paired(
        state,
        [&](int) {
            json out = f.call<kStdio>("stats", json::object());
            // Not a test for equality, since the create benchmarks add entities to the same
            // database.
            if (out["entities"].get<int>() < f.sizes.entities) std::abort();
            benchmark::DoNotOptimize(out);
        },
        [&](int) { benchmark::DoNotOptimize(plain.take()); });
}

// The counts that `stats` reads, on store handles opened once: the statement
// work without the verb's store opening and audit record.
void BM_StatsStoreCounts(benchmark::State& state) {
    auto& f = fx();
    PlainCounts plain(f);
    // Opened outside the timed loop, unlike in the verb, so that only the counting is measured.
    auto entities = *f.rt->entity_store(kNs);
    auto graph = *f.rt->graph_store(kNs);
    auto notes = *f.rt->note_store(kNs);
    paired(
        state,
        [&](int) {
            // Each count is dereferenced without a check; the stores are expected to answer on
            // this database.
            json out = {{"entities", *entities->count_entities(kNs, EntityFilter{})},
                        {"edges", *graph->count_edges(EdgeFilter{})},
                        {"notes", *notes->count_notes(kNs, std::nullopt)}};
            benchmark::DoNotOptimize(out);
        },
        [&](int) { benchmark::DoNotOptimize(plain.take()); });
}

// ---------------------------------------------------------------- writes

// Writes a record, its text row and its audit record with the three
// statements, each taking the new id at ?1, and the namespace, the text and
// the time in their own places; the new id.
std::string plain_write_record(Plain& record, Plain& text, Plain& audit, const std::string& body) {
    // The caller opens the transaction. Without one, SQLite would commit each of the three
    // statements separately, which costs far more.
    const std::string id = format_uuid(new_uuid_v4());
    // One time is shared by the three rows, as a number in the record and the audit row and as
    // text in the search row.
    const std::int64_t now = now_micros();
    record.bind(1, id).bind(2, std::string(kNs)).bind(3, body).bind(4, now);
    record.step();
    record.done();
    // The order of the parameters differs from the record's: here ?2 is the text and ?3 the
    // namespace.
    text.bind(1, id).bind(2, body).bind(3, std::string(kNs)).bind(4, std::to_string(now));
    text.step();
    text.done();
    // The audit row has an id of its own; the new record's id appears only in its payload.
    audit.bind(1, format_uuid(new_uuid_v4())).bind(2, std::string(kNs)).bind(3, json{{"id", id}}.dump());
    audit.bind(4, now);
    audit.step();
    audit.done();
    return id;
}

// The rows a note create writes: the note, its text row and the audit record.
struct PlainNoteWrite {
    explicit PlainNoteWrite(Fixture& f)
        : note(f.plain,
               "INSERT INTO notes (id, namespace, kind, status, name, content, salience, decay_factor, "
               "expires_at, properties, created_at, updated_at, deleted_at) VALUES (?1, ?2, 'observation', "
               "'active', NULL, ?3, 0.5, 0.0, NULL, NULL, ?4, ?4, NULL)"),
          text(f.plain, fmt::format("INSERT INTO {} (subject_id, kind, title, body, tags, namespace, metadata, "
                                    "updated_at) VALUES (?1, 'note', NULL, ?2, '[]', ?3, NULL, ?4)",
                                    f.note_fts)),
          audit(f.plain,
                "INSERT INTO events (id, namespace, verb, substrate, actor, kind, outcome, payload, "
                "created_at) VALUES (?1, ?2, 'create', 'note', 'bench', 'audit', 'success', ?3, ?4)") {}
    // Like `plain_write_record`, this needs an open transaction. BM_CreateNote opens one per note,
    // BM_BulkLoadBatchOf100 one per hundred.
    void write(const std::string& content) { plain_write_record(note, text, audit, content); }
    Plain note, text, audit;
};

std::string new_content(Fixture& f) {
    // Both sides draw from the same counter, so they never write the same text, while the texts
    // keep the same form and number of words.
    const int n = f.created++;
    return fmt::format("bench create {} {}", n, words(n + 5'000'000, 8));
}

template <bool kStdio>
void BM_CreateNote(benchmark::State& state) {
    auto& f = fx();
    PlainNoteWrite plain(f);
    paired(
        state,
        [&](int) {
            json out =
                f.call<kStdio>("create", {{"kind", "note"}, {"note_kind", "observation"}, {"content", new_content(f)}});
            benchmark::DoNotOptimize(out);
        },
        [&](int) {
            // IMMEDIATE takes the write lock at the start. Waiting for another writer then happens
            // here, under the busy timeout, and not halfway through the inserts.
            exec_plain(f.plain, "BEGIN IMMEDIATE");
            plain.write(new_content(f));
            exec_plain(f.plain, "COMMIT");
        });
}

// The work of an entity create in plain SQLite: the entity row, its text row
// and the audit record in one transaction, then the duplicate check: the
// name's words matched in the entity text, the best 16 by rank, and those of
// the entity's kind read.
struct PlainEntityWrite {
    explicit PlainEntityWrite(Fixture& f)
        : db(f.plain),
          entity(f.plain,
                 "INSERT INTO entities (id, namespace, kind, entity_type, name, description, properties, tags, "
                 "created_at, updated_at, deleted_at) VALUES (?1, ?2, 'concept', NULL, ?3, NULL, NULL, '[]', ?4, ?4, "
                 "NULL)"),
          text(f.plain, fmt::format("INSERT INTO {} (subject_id, kind, title, body, tags, namespace, metadata, "
                                    "updated_at) VALUES (?1, 'entity', ?2, ?2, '[]', ?3, NULL, ?4)",
                                    f.entity_fts)),
          audit(f.plain,
                "INSERT INTO events (id, namespace, verb, substrate, actor, kind, outcome, payload, "
                "created_at) VALUES (?1, ?2, 'create', 'entity', 'bench', 'audit', 'success', ?3, ?4)"),
          match(f.plain, fmt::format("SELECT subject_id, rank, title FROM {0} WHERE {0} MATCH ?1 AND namespace = ?2 "
                                     "ORDER BY rank LIMIT 16",
                                     f.entity_fts)),
          load(f.plain, "SELECT id, name FROM entities WHERE id = ?1 AND kind = 'concept' AND deleted_at IS NULL") {}
    json write(const std::string& name) {
        // Measures the transaction on its own, so that BM_CreateEntity can report the write apart
        // from the duplicate check that follows.
        const auto start = Clock::now();
        exec_plain(db, "BEGIN IMMEDIATE");
        const std::string id = plain_write_record(entity, text, audit, name);
        // The search runs after the commit, so it can find the entity just written; the loop over
        // the hits leaves that one out.
        exec_plain(db, "COMMIT");
        write_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::string terms;
        // Splits the name at single spaces and quotes each part. "amber cedar 1000007" is cut at 0
        // to 5, 6 to 11 and 12 to 19; the last search finds no space, so the end is the length of
        // the name, and the next start of 20 ends the loop.
        for (std::size_t start = 0; start < name.size();) {
            std::size_t end = std::min(name.find(' ', start), name.size());
            if (!terms.empty()) terms += ' ';
            terms += '"' + name.substr(start, end - start) + '"';
            start = end + 1;
        }
        json similar = json::array();
        std::vector<std::string> ids;
        match.bind(1, terms).bind(2, std::string(kNs));
        while (match.step()) ids.push_back(match.text(0));
        match.done();
        for (const auto& hit : ids) {
            load.bind(1, hit);
            // `load` filters by kind, so a hit of another kind yields no row. The step comes first
            // in the condition, so each of the up to 16 hits is read even once three similar
            // entities are kept.
            if (load.step() && hit != id && similar.size() < 3) similar.push_back(load.row());
            load.done();
        }
        return similar;
    }
    sqlite3* db;
    Plain entity, text, audit, match, load;
    std::vector<double> write_us;  // the transaction alone, per call
};

// A name like those of the generated entities (two of the words and a
// number), so that the duplicate check finds the same few matches.
std::string new_entity_name(Fixture& f) {
    // Numbers from 1,000,000 up lie beyond the default range of generated indices, so a new name
    // does not repeat a stored one.
    const int n = f.created++;
    return fmt::format("{} {}", words(n + 3'000'000, 2), 1'000'000 + n);
}

// An entity create with its duplicate check. "rtt_us" is the median round
// trip of the call path alone (a request with an empty batch) on the same
// side, so the target reads verb_us <= 3 * plain_us + rtt_us;
// "plain_write_us" is the plain side's write transaction without the search.
template <bool kStdio>
void BM_CreateEntity(benchmark::State& state) {
    auto& f = fx();
    PlainEntityWrite plain(f);
    // Apart from starting the child outside the measured trips, this call is what creates
    // `f.stdio`, which the loop below uses directly.
    if constexpr (kStdio) f.call<true>("stats", json::object());  // starts the server
    std::vector<double> trips;
    // An empty batch runs no verb, so these 50 trips measure only the way there and back. In
    // process that is the request function; over stdio it includes the pipes and the other
    // process.
    for (int k = 0; k < 50; ++k) {
        const auto t0 = Clock::now();
        if constexpr (kStdio)
            benchmark::DoNotOptimize(f.stdio->server.request("[]"));
        else
            benchmark::DoNotOptimize(
                mcp::request_tool_call(*f.server, mcp::RequestParams{"[]", std::nullopt, std::nullopt}));
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    paired(
        state,
        [&](int) {
            json out = f.call<kStdio>("create", {{"kind", "concept"}, {"name", new_entity_name(f)}});
            benchmark::DoNotOptimize(out);
        },
        [&](int) { benchmark::DoNotOptimize(plain.write(new_entity_name(f))); });
    state.counters["rtt_us"] = median_of(trips);
    // Must come after `paired`, which fills `write_us` through the plain side's calls.
    state.counters["plain_write_us"] = median_of(plain.write_us);
}

// One `request` batch of 100 `create` operations, each with the arguments `args()` gives.
template <typename Args>
void request_100_creates(Fixture& f, Args&& args) {
    json ops = json::array();
    // `args` is called once per operation, so each create gets a fresh name or text. The batch is
    // built and printed inside the timed part.
    for (int k = 0; k < 100; ++k) ops.push_back({{"tool", "create"}, {"args", args()}});
    benchmark::DoNotOptimize(f.request(ops.dump()));
}

// 100 entity creates in one `request` batch (each with its duplicate check)
// against 100 plain entity writes and searches.
void BM_EntityBatchOf100(benchmark::State& state) {
    auto& f = fx();
    PlainEntityWrite plain(f);
    paired(
        state,
        [&](int) { request_100_creates(f, [&] {
                       return json{{"kind", "concept"}, {"name", new_entity_name(f)}};
                   }); },
        [&](int) {
            // Each plain write commits its own transaction and then searches, so this side makes
            // 100 commits, unlike the bulk load of notes below.
            for (int k = 0; k < 100; ++k) benchmark::DoNotOptimize(plain.write(new_entity_name(f)));
        });
}

// 100 note creates in one `request` batch against 100 plain writes in one transaction.
void BM_BulkLoadBatchOf100(benchmark::State& state) {
    auto& f = fx();
    PlainNoteWrite plain(f);
    paired(
        state,
        [&](int) {
            request_100_creates(f, [&] {
                return json{{"kind", "note"}, {"note_kind", "observation"}, {"content", new_content(f)}};
            });
        },
        [&](int) {
            // One commit covers the 100 notes, so this is the cheapest way for plain SQLite to
            // store them.
            exec_plain(f.plain, "BEGIN IMMEDIATE");
            for (int k = 0; k < 100; ++k) plain.write(new_content(f));
            exec_plain(f.plain, "COMMIT");
        });
}

// ---------------------------------------------------------------- concurrency

// Eight `get` calls in one `request` batch against one `get` in a request of its own;
// "ratio" is the batch's time over the single call's.
void BM_EightConcurrentGets(benchmark::State& state) {
    auto& f = fx();
    auto get_op = [&](int i) {
        return json{{"tool", "get"}, {"args", {{"id", format_uuid(note_uuid(pick(i, f.sizes.notes)))}}}};
    };
    // Both sides go through the request tool, so "plain_us" here is the time of a request with a
    // single `get`, not of plain SQLite. Eight calls run one after another would put the ratio
    // near 8, less whatever the request itself costs once.
    paired(
        state,
        [&](int i) {
            json ops = json::array();
            // Each batch takes the next eight indices, so batch 2 covers 16 to 23 and successive
            // batches read different notes.
            for (int k = 0; k < 8; ++k) ops.push_back(get_op(i * 8 + k));
            benchmark::DoNotOptimize(f.request(ops.dump()));
        },
        [&](int i) { benchmark::DoNotOptimize(f.request(json::array({get_op(i)}).dump())); });
}

// Registers the in-process form under the bare name and the child-process form with "/stdio"
// added. The fixed iteration count gives both variants the same sequence of picks and, for writes,
// the same number of new rows. The use supplies the last semicolon.
#define VANTU_KG_BENCH(NAME, ITERATIONS)                                                                 \
    BENCHMARK_TEMPLATE(NAME, false)->Name(#NAME)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(NAME, true)->Name(#NAME "/stdio")->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond)

// Benchmarks run in the order of registration unless told otherwise, so most reads come before the
// writes and see the database as generated.
VANTU_KG_BENCH(BM_Get, 300);
// 64 iterations search for each of the 32 words twice.
VANTU_KG_BENCH(BM_SearchEntities, 64);
VANTU_KG_BENCH(BM_SearchNotes, 64);
VANTU_KG_BENCH(BM_ListNotesOfKind, 100);
VANTU_KG_BENCH(BM_Neighbors, 200);
VANTU_KG_BENCH(BM_TraverseDepth2, 200);
VANTU_KG_BENCH(BM_ListEdgesByRelation, 100);
VANTU_KG_BENCH(BM_OneHopQueryByName, 200);
BENCHMARK(BM_OneHopQueryFunction)->Iterations(200)->Unit(benchmark::kMillisecond);
// Walks are costly, so ten iterations are enough. The three directed cases show the growth with
// depth; {3, 1} repeats three hops in both directions.
BENCHMARK(BM_VariableLengthQuery)
    ->ArgNames({"hops", "both"})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({5, 0})
    ->Args({3, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
VANTU_KG_BENCH(BM_Stats, 30);
BENCHMARK(BM_StatsStoreCounts)->Iterations(30)->Unit(benchmark::kMillisecond);
VANTU_KG_BENCH(BM_CreateNote, 100);
VANTU_KG_BENCH(BM_CreateEntity, 100);
BENCHMARK(BM_EightConcurrentGets)->Iterations(100)->Unit(benchmark::kMillisecond);
// Ten iterations add 2,000 notes to the shared database, 1,000 from each side.
BENCHMARK(BM_BulkLoadBatchOf100)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntityBatchOf100)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
