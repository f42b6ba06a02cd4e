// Shared set-up of the store benchmarks: a database file in a temporary folder
// and per-call timing with the median published as the counter "p50_us".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"

namespace store_bench {

// A fresh database file; stores on it use connections of their own
// (`standalone`) as on a real database file unless `standalone` is false.
struct TempDb {
    explicit TempDb(bool standalone = true) {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("vantu-store-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        vantu::PoolConfig config;
        config.path = dir / "bench.db";
        auto pool = vantu::Pool::open(config);
        if (!pool) std::abort();
        backend = {*pool, standalone};
    }
    ~TempDb() {
        backend.pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    vantu::StoreBackend backend;
};

// Runs the benchmark loop, timing `call` (which returns false on failure) on
// each iteration; `prepare` runs untimed before it.
template <class Prepare, class Call>
void timed(benchmark::State& state, Prepare&& prepare, Call&& call) {
    std::vector<double> micros;
    for (auto _ : state) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        if (!call()) {
            state.SkipWithError("store call failed");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (micros.empty()) return;
    std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
}

template <class Call>
void timed(benchmark::State& state, Call&& call) {
    timed(
        state, [] {}, std::forward<Call>(call));
}

}  // namespace store_bench
