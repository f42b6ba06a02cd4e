// Graph-edge store on a database file: single upserts, a page of one
// relation, neighbour lists and breadth-first walks at depth 1 to 4 on graphs
// of 100k edges with 5, 10 or 20 edges per record. Each benchmark also
// reports the median time of one call as the counter "p50_us".
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "store_bench_support.hpp"
#include "vantu/db/graph_store.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;

// Bulk-loaded edges per graph, whatever the fan-out: a larger fan-out means fewer records, not
// more edges.
constexpr std::size_t kEdges = 100'000;
constexpr std::size_t kRelations = 15;

// Writes `n` big-endian into the last four bytes, so 258 ends in 01 02. One number gives one id,
// which lets the benchmarks name a stored record without looking it up first.
Uuid record(std::uint32_t n) {
    Uuid id;
    id.bytes[0] = 0x10;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

// A database file holding one graph of `kEdges` edges: `kEdges / fan_out`
// records, each the source of `fan_out` edges to random records.
struct Graph {
    // `fan_out` must not be zero, and must divide `kEdges` for the total to be exact: 10 gives
    // 10,000 records, 20 gives 5,000.
    explicit Graph(std::size_t fan_out)
        : records(static_cast<std::uint32_t>(kEdges / fan_out)), store(*SqliteGraphStore::open(db.backend, "bench")) {
        // The fixed seed repeats the same targets on each run; the edge ids are random and differ.
        std::mt19937 rng(static_cast<std::uint32_t>(fan_out));
        std::uniform_int_distribution<std::uint32_t> pick(0, records - 1);
        std::vector<GraphEdge> batch;
        std::int64_t now = now_micros();
        for (std::uint32_t source = 0; source < records; ++source) {
            for (std::size_t k = 0; k < fan_out; ++k) {
                GraphEdge e;
                e.namespace_ = "bench";
                e.id = new_uuid_v4();
                e.source_id = record(source);
                e.target_id = record(pick(rng));
                // `batch.size()` is the index of the edge being built, so relations cycle through
                // the values 0 to 14. A symmetric one is replaced by DependsOn, which therefore
                // gets a larger share than the others.
                e.relation = static_cast<EdgeRelation>(batch.size() % kRelations);
                if (is_symmetric(e.relation)) e.relation = EdgeRelation::DependsOn;
                e.weight = 0.5;
                e.created_at = e.updated_at = now + static_cast<std::int64_t>(batch.size());
                batch.push_back(std::move(e));
            }
        }
        // Half a graph would give meaningless times, so a failed load ends the process.
        if (!store->upsert_edges(std::move(batch))) std::abort();
    }
    // Declaration order matters: `store` is opened on `db.backend`, so `db` has to be constructed
    // before it and destroyed after it.
    std::uint32_t records;
    store_bench::TempDb db;
    std::shared_ptr<GraphStore> store;
};

// Builds a graph on first use and shares it until exit. Edges added by BM_UpsertEdge stay in the
// fan-out 10 graph that BM_QueryEdges and BM_Neighbors also read.
Graph& graph(std::size_t fan_out) {
    static std::map<std::size_t, std::unique_ptr<Graph>> graphs;
    auto& g = graphs[fan_out];
    if (!g) g = std::make_unique<Graph>(fan_out);
    return *g;
}

void BM_UpsertEdge(benchmark::State& state) {
    Graph& g = graph(10);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, g.records - 1);
    store_bench::timed(state, [&] {
        GraphEdge e;
        e.namespace_ = "bench";
        e.id = new_uuid_v4();
        e.source_id = record(pick(rng));
        e.target_id = record(pick(rng));
        e.relation = EdgeRelation::Annotates;
        e.created_at = e.updated_at = now_micros();
        return g.store->upsert_edge(std::move(e)).has_value();
    });
}

void BM_QueryEdges(benchmark::State& state) {
    Graph& g = graph(10);
    // The call counts as good only with a full page of 100 items, so the graph must hold at least
    // 100 PartOf edges.
    EdgeFilter filter;
    filter.relations = {EdgeRelation::PartOf};
    store_bench::timed(state, [&] {
        auto page = g.store->query_edges(filter, {}, {0, 100});
        benchmark::DoNotOptimize(page);
        return page.has_value() && page->items.size() == 100;
    });
}

void BM_Neighbors(benchmark::State& state) {
    Graph& g = graph(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> pick(0, g.records - 1);
    NeighborQuery query{static_cast<Direction>(state.range(1)), std::nullopt, std::nullopt, std::nullopt};
    store_bench::timed(state, [&] {
        auto hits = g.store->neighbors(record(pick(rng)), query);
        benchmark::DoNotOptimize(hits);
        return hits.has_value();
    });
}

void BM_Traverse(benchmark::State& state) {
    Graph& g = graph(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(13);
    std::uniform_int_distribution<std::uint32_t> pick(0, g.records - 1);
    TraversalRequest request;
    request.direction = Direction::Outgoing;
    request.max_depth = static_cast<std::uint64_t>(state.range(1));
    // Sums the nodes of the first returned path only; two calls reaching 5 and 31 nodes report 18
    // as "records".
    std::size_t reached = 0, calls = 0;
    store_bench::timed(state, [&] {
        request.roots = {record(pick(rng))};
        auto paths = g.store->traverse(request);
        if (paths && !paths->empty()) reached += paths->front().nodes.size();
        ++calls;
        return paths.has_value();
    });
    if (calls) state.counters["records"] = static_cast<double>(reached) / static_cast<double>(calls);
}

}  // namespace

BENCHMARK(BM_UpsertEdge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryEdges)->Unit(benchmark::kMicrosecond);
// Arguments: fan-out, then direction (0 outgoing, 2 both).
BENCHMARK(BM_Neighbors)->ArgsProduct({{5, 10, 20}, {0, 2}})->Unit(benchmark::kMicrosecond);
// Arguments: fan-out, then depth.
BENCHMARK(BM_Traverse)->ArgsProduct({{5, 10, 20}, {1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);
