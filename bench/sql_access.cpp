// Point reads and single-row writes on a database file through each kind of
// SQL-access handle.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "vantu/db/bridge.hpp"
#include "vantu/db/pool.hpp"

namespace {

using namespace vantu;

// Must match the literal 10000 in the seeding SQL below: the loops ask for ids 1 to kRows, and a
// read of an id that was never seeded counts as a failure.
constexpr int kRows = 10'000;

struct Fixture {
    Fixture() {
        std::random_device rd;
        // A random suffix keeps runs at the same time from sharing one database file.
        dir = std::filesystem::temp_directory_path() / ("vantu-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        PoolConfig config;
        config.path = dir / "bench.db";
        pool = *Pool::open(config);
        (void)run_statements_on_writer(
            *pool, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
                    " INSERT INTO t SELECT i, printf('value %d', i) FROM n;"});
        bridge = std::make_shared<SqlBridge>(pool, true);
    }
    ~Fixture() {
        // The bridge was given the pool, so it goes first; the directory is deleted only once the
        // fixture has let go of both.
        bridge.reset();
        pool.reset();
        std::error_code ec;
        // The error_code overload reports a failed deletion through ec instead of throwing out of
        // the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<SqlBridge> bridge;
};

// Built on the first call and shared by the benchmarks in this process, so rows written by one are
// seen by those that run later.
Fixture& fixture() {
    static Fixture f;
    return f;
}

SqlStatement point_read(std::int64_t id) { return {"SELECT v FROM t WHERE id = ?1", {SqlValue::integer(id)}, {}}; }
// Every id asked for already exists, so OR REPLACE swaps the row and the table stays at kRows rows
// however long the benchmark runs.
SqlStatement row_write(std::int64_t id) {
    return {"INSERT OR REPLACE INTO t(id, v) VALUES (?1, ?2)", {SqlValue::integer(id), SqlValue::text("written")}, {}};
}

void read_loop(benchmark::State& state, SqlReader& reader) {
    std::int64_t id = 0;
    for (auto _ : state) {
        // Ids wrap within the table: id 0 reads row 1, 9999 reads row 10000, and 10000 reads row 1
        // again.
        auto row = reader.query_row(point_read(id++ % kRows + 1));
        // Two checks: the call itself failed, or it succeeded but found no row.
        if (!row || !*row) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(row);
    }
}

void write_loop(benchmark::State& state, SqlWriter& writer) {
    std::int64_t id = 0;
    for (auto _ : state) {
        auto n = writer.execute(row_write(id++ % kRows + 1));
        if (!n) state.SkipWithError("write failed");
    }
}

void BM_PointRead_PoolReader(benchmark::State& state) {
    auto reader = make_pool_reader(fixture().pool);
    read_loop(state, *reader);
}
// A writer handle also serves as a SqlReader, so the same loop times reads made through the write
// side.
void BM_PointRead_PoolWriter(benchmark::State& state) {
    auto writer = make_pool_writer(fixture().pool);
    read_loop(state, *writer);
}
void BM_PointRead_StandaloneReader(benchmark::State& state) {
    auto reader = fixture().bridge->reader();
    read_loop(state, **reader);
}
void BM_PointRead_StandaloneWriter(benchmark::State& state) {
    auto writer = fixture().bridge->writer();
    read_loop(state, **writer);
}
// A new standalone handle per call, as a verb that asks for one each time.
void BM_PointRead_StandaloneReaderOpenedPerCall(benchmark::State& state) {
    std::int64_t id = 0;
    for (auto _ : state) {
        // Opening the handle and releasing it at the end of the iteration are both timed, unlike
        // in BM_PointRead_StandaloneReader, which gets one handle before its loop.
        auto reader = fixture().bridge->reader();
        auto row = (*reader)->query_row(point_read(id++ % kRows + 1));
        if (!row || !*row) state.SkipWithError("read failed");
    }
}

void BM_RowWrite_PoolWriter(benchmark::State& state) {
    auto writer = make_pool_writer(fixture().pool);
    write_loop(state, *writer);
}
void BM_RowWrite_StandaloneWriter(benchmark::State& state) {
    auto writer = fixture().bridge->writer();
    write_loop(state, **writer);
}

BENCHMARK(BM_PointRead_PoolReader);
BENCHMARK(BM_PointRead_PoolWriter);
BENCHMARK(BM_PointRead_StandaloneReader);
BENCHMARK(BM_PointRead_StandaloneWriter);
BENCHMARK(BM_PointRead_StandaloneReaderOpenedPerCall);
BENCHMARK(BM_RowWrite_PoolWriter);
BENCHMARK(BM_RowWrite_StandaloneWriter);

}  // namespace
