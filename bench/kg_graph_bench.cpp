// Cost of the `traverse` verb on a tree of entities (fan-out 10, four levels:
// 11,111 records), against the same walk labelled by one entity lookup per
// reached record plus one deleted-entity query.
//
// Arg: the most records reached per walk (the verb's `limit`).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "store_bench_support.hpp"
#include "runtime_bench_support.hpp"
#include "vantu/pack_kg/handlers.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"

namespace {

using namespace vantu;

// The number fills the last UUID group as twelve zero-padded decimal digits, so nth(11110) ends in
// 000000011110. The text parses for every index used here, hence the unchecked dereference.
Uuid nth(int n) { return *parse_uuid(fmt::format("55555555-0000-4000-8000-{:012d}", n)); }

struct TreeDb {
    TreeDb() {
        dir = bench_support::fresh_bench_dir("vantu-kg-graph-bench-");
        rt.emplace(bench_support::open_bench_runtime(bench_support::bench_runtime_config(dir / "graph.db")));
        auto entities = *rt->entity_store("local");
        // Four levels below one root: 1 + 10 + 100 + 1,000 + 10,000 = 11,111.
        constexpr int kRecords = 11'111;
        for (int i = 0; i < kRecords; ++i) {
            Entity e;
            e.id = nth(i);
            e.namespace_ = "local";
            e.kind = "concept";
            e.name = fmt::format("record {}", i);
            e.created_at = e.updated_at = i;
            if (!entities->upsert_entity(e)) std::abort();
        }
        std::vector<GraphEdge> edges;
        for (int i = 1; i < kRecords; ++i) {
            GraphEdge g;
            g.namespace_ = "local";
            // Edge ids start with another prefix than nth() uses, so an edge and an entity with
            // the same number keep distinct ids.
            g.id = *parse_uuid(fmt::format("66666666-0000-4000-8000-{:012d}", i));
            // Integer division finds the parent: records 1 to 10 hang under 0, 11 to 20 under 1,
            // and 11,110 under 1,110.
            g.source_id = nth((i - 1) / 10);
            g.target_id = nth(i);
            g.relation = EdgeRelation::PartOf;
            g.weight = 0.5;
            edges.push_back(g);
        }
        if (!(*rt->graph_store("local"))->upsert_edges(std::move(edges))) std::abort();
    }
    ~TreeDb() {
        // The runtime goes first, because its database file lies in the folder removed below. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        rt.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::optional<Runtime> rt;
};

TreeDb& tree() {
    // Built on the first call and shared by both benchmarks, which call it before their timed
    // part.
    static TreeDb db;
    return db;
}

void BM_TraverseVerb(benchmark::State& state) {
    const Runtime& rt = *tree().rt;
    const nlohmann::json params = {{"roots", {format_uuid(nth(0))}}, {"max_depth", 4}, {"limit", state.range(0)}};
    store_bench::timed(
        state, [] {},
        [&] {
            auto out = kg::handle_traverse(rt, "local", params);
            // The limit counts reached records without the root, so a full walk returns one node
            // more: 101 for a limit of 100. A shorter answer counts as a failure.
            return out && (*out)[0]["nodes"].size() == static_cast<std::size_t>(state.range(0)) + 1;
        });
}

void BM_TraversePointLabels(benchmark::State& state) {
    const Runtime& rt = *tree().rt;
    TraversalRequest request;
    request.roots = {nth(0)};
    request.max_depth = 4;
    request.limit = static_cast<std::uint32_t>(state.range(0));
    // Puts the root among the nodes, as the verb's reply has it, so the loop below labels it as
    // well.
    request.include_roots = true;
    store_bench::timed(
        state, [] {},
        [&] {
            auto paths = (*rt.graph_store("local"))->traverse(request);
            if (!paths) return false;
            auto entities = *rt.entity_store("local");
            std::vector<Uuid> ids;
            for (auto& step : (*paths)[0].nodes) {
                auto e = entities->get_entity(step.id);
                // Two failures are told apart by type but treated alike: the lookup itself failed,
                // or it found no entity.
                if (!e || !*e) return false;
                step.name = (*e)->name;
                step.kind = (*e)->kind;
                ids.push_back(step.id);
            }
            return filter_deleted_entities(rt, ids).has_value();
        });
}

// Even the largest limit, 9,999, is below the 11,110 records under the root, so the limit and not
// the tree's size ends each walk.
BENCHMARK(BM_TraverseVerb)->Arg(100)->Arg(1000)->Arg(9999)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraversePointLabels)->Arg(100)->Arg(1000)->Arg(9999)->Unit(benchmark::kMillisecond);

}  // namespace
