// Event store on a database file: appends of an audit event (no observation
// rows) and of a recall event (ten candidates, three selected), one call per
// event. Reports the median time of one append as "p50_us". With POOLED set in
// the environment the store runs on the pool's writer instead of a connection
// of its own per append.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "store_bench_support.hpp"
#include "vantu/db/event_store.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;

struct Log {
    Log() : db(std::getenv("POOLED") == nullptr), store(*SqliteEventStore::open(db.backend, "bench")) {}
    store_bench::TempDb db;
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
    Event e;
    store_bench::timed(
        state,
        [&] {
            e = new_event("bench", "recall", kind, SubstrateKind::Note);
            e.payload = payload;
        },
        [&] { return l.store->append_event(std::move(e)).has_value(); });
    state.SetItemsProcessed(state.iterations());
}

void BM_AppendEvent_Audit(benchmark::State& state) { append_loop(state, EventKind::Audit, {{"verb", "remember"}}); }

void BM_AppendEvent_Recall(benchmark::State& state) { append_loop(state, EventKind::RecallExecuted, recall_payload()); }

}  // namespace

BENCHMARK(BM_AppendEvent_Audit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendEvent_Recall)->Unit(benchmark::kMicrosecond);
