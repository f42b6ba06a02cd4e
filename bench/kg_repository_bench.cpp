// The graph repository at 10^4 and 10^5 entities with three edges each:
// `sync` (repository files to a new database) and `kg import` (an archive into
// a new database), each interleaved with the `sqlite3` shell loading the same
// rows in one transaction ("project_ms", "sqlite3_shell_ms", medians, and
// their "ratio"); `kg export`; and the `kg status` hash of 10^5 records beside
// `sha256sum` over the same canonical bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench_support.hpp"
#include "vantu/vcs/hash.hpp"
#include "vantu/vcs/ndjson.hpp"
#include "vantu/vcs/portability.hpp"

namespace {

using namespace vantu;
namespace fs = std::filesystem;

// Byte 0 holds the kind and bytes 12 to 15 hold n, high byte first: for n = 258, byte 14 is 1 and
// byte 15 is 2. Entities use kind 1 and edges kind 2, so their ids cannot collide. Bytes 6 and 8
// carry the version 4 and variant bits of a UUID.
Uuid bench_id(std::uint32_t kind, std::uint32_t n) {
    Uuid id;
    id.bytes[0] = static_cast<std::uint8_t>(kind);
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

// Doubles each single quote, the SQL escape inside a literal: it's becomes 'it''s'.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A repository of n entities and 3n edges, an archive file of the same
// records, a database synced from them, and the SQL script that loads the
// same rows in one transaction.
struct Corpus {
    explicit Corpus(std::uint32_t n) {
        std::string pattern = (fs::temp_directory_path() / "kg_repo_bench_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's writable
        // buffer and not a constant.
        dir = ::mkdtemp(pattern.data());
        std::vector<vcs::NdjsonEntity> entities;
        std::vector<vcs::NdjsonEdge> edges;
        std::string script = "BEGIN;\n";
        for (std::uint32_t i = 0; i < n; ++i) {
            vcs::NdjsonEntity e;
            e.id = bench_id(1, i);
            e.kind = "concept";
            e.name = "entity number " + std::to_string(i);
            e.description = "a description of entity " + std::to_string(i);
            e.tags = {"bench", "tag" + std::to_string(i % 10)};
            // The same instant as the 1738315800000000 microseconds in the SQL rows, so both loads
            // store equal times.
            e.created_at = "2025-01-31T09:30:00Z";
            script += "INSERT INTO entities VALUES ('" + format_uuid(e.id) + "','bench','concept'," + sql_text(e.name) +
                      "," + sql_text(*e.description) + ",'[\"bench\",\"tag" + std::to_string(i % 10) +
                      "\"]',1738315800000000,1738315800000000);\n";
            // Moved only after the script line above has read the entity's fields.
            entities.push_back(std::move(e));
        }
        for (std::uint32_t i = 0; i < 3 * n; ++i) {
            vcs::NdjsonEdge e;
            e.edge_id = bench_id(2, i);
            e.source = bench_id(1, i % n);
            // Edges i, i + n and i + 2n share a source, and i / n shifts their targets by 0, 1 and
            // 2. With n = 10,000, edges 5, 10,005 and 20,005 leave entity 5 for entities 9,596,
            // 9,597 and 9,598. At n = 100,000 the largest product is about 2.4 billion, which
            // still fits 32 unsigned bits.
            e.target = bench_id(1, (i * 7919 + 1 + i / n) % n);  // three distinct triples per source
            e.relation = i % 2 ? "depends_on" : "part_of";
            e.weight = 0.5;
            script += "INSERT INTO graph_edges VALUES ('" + format_uuid(e.edge_id) + "','bench','" +
                      format_uuid(e.source) + "','" + format_uuid(e.target) + "','" + e.relation +
                      "',0.5,1738315800000000,1738315800000000);\n";
            edges.push_back(std::move(e));
        }
        script += "COMMIT;\n";
        fs::create_directories(dir / "repo" / ".vantu" / "kg");
        if (!vcs::write_entities_ndjson(vcs::entities_file(dir / "repo"), entities)) std::abort();
        if (!vcs::write_edges_ndjson(vcs::edges_file(dir / "repo"), edges)) std::abort();
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before a shell reads it.
        std::ofstream(dir / "load.sql") << script;
        // Kept apart from the rows so that shell_load_ms can create the tables before it starts
        // its clock.
        std::ofstream(dir / "schema.sql")
            << "CREATE TABLE entities (id TEXT PRIMARY KEY, namespace TEXT, kind TEXT, name TEXT, description TEXT, "
               "tags TEXT, created_at INTEGER, updated_at INTEGER);\n"
               "CREATE TABLE graph_edges (id TEXT PRIMARY KEY, namespace TEXT, source_id TEXT, target_id TEXT, "
               "relation TEXT, weight REAL, created_at INTEGER, updated_at INTEGER);\n";
        // BM_Export reads this database later, under the same namespace name "bench".
        if (!vcs::sync_ndjson_to_db(dir / "repo", dir / "synced.db", "bench")) std::abort();
        auto archive = vcs::ndjson_to_archive("bench", entities, edges);
        archive_text = vcs::write_kg_archive(*archive);
        // These bytes serve twice: their size is the byte count of both hash benchmarks, and the
        // file written from them is the input of sha256sum.
        canonical = *vcs::canonical_archive_json(*archive);
        std::ofstream(dir / "canonical.json", std::ios::binary) << canonical;
    }
    ~Corpus() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string archive_text;
    std::string canonical;
};

// Keeps one corpus per size for the whole process. The first request finds an empty slot and
// builds it; later benchmarks of that size reuse its files. Callers ask for it before their loop,
// so building is not timed.
Corpus& corpus(std::uint32_t n) {
    static std::map<std::uint32_t, std::unique_ptr<Corpus>> all;
    auto& c = all[n];
    if (!c) c = std::make_unique<Corpus>(n);
    return *c;
}

void remove_db(const fs::path& db) {
    // SQLite may leave a write-ahead log, shared-memory file or rollback journal beside the
    // database; a leftover one must not meet a new file of the same name. Removing a file that
    // does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
}

Runtime open_runtime(const fs::path& db) {
    RuntimeConfig config = RuntimeConfig::defaults();
    config.db_path = db;
    // No embedding model is configured, so the figures concern records alone.
    config.embedding_model.reset();
    return *bootstrap_store(std::move(config));
}

using BenchClock = std::chrono::steady_clock;

double ms_since(BenchClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

// The `sqlite3` shell loading the corpus's rows into a new file, in one
// transaction; the time of the load alone, in milliseconds.
double shell_load_ms(const Corpus& c) {
    const fs::path db = c.dir / "shell.db";
    remove_db(db);
    // Creating the tables is a separate, untimed run. The old file has to be gone by then, or
    // CREATE TABLE would meet existing tables.
    if (std::system(("sqlite3 '" + db.string() + "' < '" + (c.dir / "schema.sql").string() + "'").c_str()) != 0)
        std::abort();
    const auto t0 = BenchClock::now();
    // The clock also covers starting the shell process, which weighs more in the smaller corpus.
    if (std::system(("sqlite3 '" + db.string() + "' < '" + (c.dir / "load.sql").string() + "'").c_str()) != 0)
        std::abort();
    return ms_since(t0);
}

// Runs `project` and the shell load in turn each iteration; the medians and
// their quotient as counters.
template <class Project>
void beside_shell(benchmark::State& state, const Corpus& c, Project&& project) {
    std::vector<double> ours, shell;
    for (auto _ : state) {
        // The callable returns its own milliseconds, so it can clear old files before starting its
        // clock. The loop time that the library prints covers that clearing and the shell run too;
        // the counters hold the separate figures.
        ours.push_back(project());
        shell.push_back(shell_load_ms(c));
    }
    const double a = bench_support::median_of(ours), b = bench_support::median_of(shell);
    state.counters["project_ms"] = a;
    state.counters["sqlite3_shell_ms"] = b;
    // Above 1 the project is slower: 300 ms beside 200 ms gives 1.5.
    state.counters["ratio"] = a / b;
    // Each corpus has n entities and 3n edges, hence four rows per unit of n: 40,000 per iteration
    // at n = 10,000.
    state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}

// `sync` of the repository files to a new database beside the shell.
void BM_SyncBesideShell(benchmark::State& state) {
    Corpus& c = corpus(static_cast<std::uint32_t>(state.range(0)));
    beside_shell(state, c, [&] {
        // Runs before the clock starts, so each iteration syncs into a file that does not exist
        // yet.
        remove_db(c.dir / "out.db");
        const auto t0 = BenchClock::now();
        auto synced = vcs::sync_ndjson_to_db(c.dir / "repo", c.dir / "out.db", "bench");
        if (!synced) {
            std::fprintf(stderr, "sync failed: %s\n", synced.error().message.c_str());
            std::abort();
        }
        return ms_since(t0);
    });
}

// `kg import` of the archive text into a new database beside the shell.
void BM_ImportBesideShell(benchmark::State& state) {
    Corpus& c = corpus(static_cast<std::uint32_t>(state.range(0)));
    const fs::path db = c.dir / "import.db";
    beside_shell(state, c, [&] {
        remove_db(db);
        const auto t0 = BenchClock::now();
        // Opening the new database and parsing the archive text both count towards the import
        // time. The return value is computed before the locals are destroyed, so closing the
        // runtime does not count; it is closed before the next iteration removes the file.
        Runtime runtime = open_runtime(db);
        auto archive = vcs::parse_kg_archive(c.archive_text);
        if (!archive || !vcs::import_kg(runtime, *archive, "bench")) std::abort();
        return ms_since(t0);
    });
}

void BM_Export(benchmark::State& state) {
    Corpus& c = corpus(static_cast<std::uint32_t>(state.range(0)));
    // Opened once, outside the loop: the iterations time reading the records, writing them as
    // archive text and replacing the output file.
    Runtime runtime = open_runtime(c.dir / "synced.db");
    for (auto _ : state) {
        auto archive = vcs::export_kg(runtime, "bench");
        if (!archive || !vcs::replace_file(c.dir / "export.json", vcs::write_kg_archive(*archive)))
            state.SkipWithError("export failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}

void BM_StatusHash(benchmark::State& state) {
    Corpus& c = corpus(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        // Reads the repository files again in each iteration, so the time covers parsing as well
        // as hashing.
        auto archive = vcs::read_kg_ndjson_archive(c.dir / "repo", "bench");
        if (!archive || !vcs::content_hash(*archive)) state.SkipWithError("hash failed");
    }
    // Counts canonical bytes, not the size of the files read, which makes the rate comparable with
    // that of sha256sum below.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.canonical.size()));
}

void BM_Sha256sumCanonical(benchmark::State& state) {
    Corpus& c = corpus(static_cast<std::uint32_t>(state.range(0)));
    // The path is quoted for the command interpreter, and the digest is discarded. Process start
    // is part of the measured time.
    const std::string cmd = "sha256sum '" + (c.dir / "canonical.json").string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.canonical.size()));
}

// With three iterations each median is the middle sample, so one slow run does not move the
// reported ratio.
BENCHMARK(BM_SyncBesideShell)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportBesideShell)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StatusHash)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sumCanonical)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
