// Event store on a database file: appends of an audit event (no observation
// rows) and of a recall event (ten candidates, three selected), one call per
// event. Reports the median time of one append as "p50_us". With POOLED set in
// the environment the store runs on the pool's writer instead of a connection
// of its own per append.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "vantu/db/event_store.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;

struct Log {
    Log() {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("vantu-event-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        PoolConfig config;
        config.path = dir / "bench.db";
        backend = {*Pool::open(config), getenv("POOLED") == nullptr};
        store = *SqliteEventStore::open(backend, "bench");
    }
    ~Log() {
        store.reset();
        backend.pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    StoreBackend backend;
    std::shared_ptr<EventStore> store;
};

Log& log_store() {
    static Log l;
    return l;
}

nlohmann::json recall_payload() {
    nlohmann::json candidates = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) candidates.push_back(format_uuid(new_uuid_v4()));
    return {{"candidates", candidates},
            {"selected", {candidates[0], candidates[3], candidates[7]}},
            {"query", "what did we decide about the cache"}};
}

void append_loop(benchmark::State& state, EventKind kind, const nlohmann::json& payload) {
    Log& l = log_store();
    std::vector<double> micros;
    for (auto _ : state) {
        Event e = new_event("bench", "recall", kind, SubstrateKind::Note);
        e.payload = payload;
        auto start = std::chrono::steady_clock::now();
        if (!l.store->append_event(std::move(e))) {
            state.SkipWithError("append failed");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    if (!micros.empty()) state.counters["p50_us"] = micros[micros.size() / 2];
    state.SetItemsProcessed(state.iterations());
}

void BM_AppendEvent_Audit(benchmark::State& state) {
    append_loop(state, EventKind::Audit, {{"verb", "remember"}});
}

void BM_AppendEvent_Recall(benchmark::State& state) {
    append_loop(state, EventKind::RecallExecuted, recall_payload());
}

}  // namespace

BENCHMARK(BM_AppendEvent_Audit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendEvent_Recall)->Unit(benchmark::kMicrosecond);
