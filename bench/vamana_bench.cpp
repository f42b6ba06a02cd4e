// Speed of the graph index with the parameters the packs use (R 64, L 128,
// alpha 1.2) over random unit vectors of 384 dimensions.
//
//   vamana_build/N       build over N vectors, on every processor
//   vamana_search/N      one k = 10 query; counter recall@10 against exact search
//   vamana_restore/N     restore from a snapshot record (all checks, copies)
//   vamana_snapshot_write/N  snapshot record to JSON text
//   vamana_snapshot_read/N   JSON text back to the record

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "vantu/vamana/index.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace {

using namespace vantu;

constexpr std::size_t dims = 384;
const VamanaParams params{dims, 64, 128, 1.2};

std::vector<float> unit_vectors(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> out(n * dims);
    for (std::size_t v = 0; v < n; ++v) {
        float* row = out.data() + v * dims;
        double norm = 0;
        for (std::size_t d = 0; d < dims; ++d) {
            row[d] = normal(rng);
            norm += double(row[d]) * row[d];
        }
        const float scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (std::size_t d = 0; d < dims; ++d) row[d] *= scale;
    }
    return out;
}

struct Fixture {
    std::vector<float> vectors;
    VamanaIndex index;
};

const Fixture& fixture(std::size_t n) {
    static std::map<std::size_t, Fixture> cache;
    auto it = cache.find(n);
    if (it == cache.end()) {
        auto vectors = unit_vectors(n, 42);
        auto index = VamanaIndex::build(vectors, params);
        if (!index) std::abort();
        it = cache.emplace(n, Fixture{std::move(vectors), std::move(*index)}).first;
    }
    return it->second;
}

void vamana_build(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto vectors = unit_vectors(n, 42);
    for (auto _ : state) {
        auto index = VamanaIndex::build(vectors, params);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(vamana_build)->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void vamana_search(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Fixture& f = fixture(n);
    const std::size_t query_count = 200, k = 10;
    const auto queries = unit_vectors(query_count, 7);

    std::size_t hits = 0;
    for (std::size_t q = 0; q < query_count; ++q) {
        const std::span<const float> query(queries.data() + q * dims, dims);
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (std::uint32_t v = 0; v < n; ++v) {
            exact.emplace_back(squared_l2(query, std::span(f.vectors).subspan(v * dims, dims)), v);
        }
        std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
        std::set<std::uint32_t> truth;
        for (std::size_t i = 0; i < k; ++i) truth.insert(exact[i].second);
        const auto found = f.index.search(query, k);
        for (const auto& hit : found.value()) hits += truth.count(hit.id);
    }

    std::size_t q = 0;
    for (auto _ : state) {
        const std::span<const float> query(queries.data() + (q++ % query_count) * dims, dims);
        auto found = f.index.search(query, k);
        benchmark::DoNotOptimize(found);
    }
    state.counters["recall@10"] = static_cast<double>(hits) / double(query_count * k);
}
BENCHMARK(vamana_search)->Arg(10000)->Unit(benchmark::kMicrosecond);

VamanaSnapshot snapshot_of(const VamanaIndex& index) {
    VamanaSnapshot s;
    s.namespace_ = "local";
    s.model = "bge-small-en-v1.5";
    s.fingerprint = {index.num_vectors(), static_cast<std::uint32_t>(index.dimensions())};
    s.index = index.index_snapshot();
    s.external_ids.assign(index.num_vectors(), "00000000-0000-4000-8000-000000000000");
    return s;
}

void vamana_restore(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    const VamanaSnapshot snapshot = snapshot_of(f.index);
    for (auto _ : state) {
        auto index = VamanaIndex::from_snapshot(snapshot);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(vamana_restore)->Arg(10000)->Unit(benchmark::kMillisecond);

void vamana_snapshot_write(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    const VamanaSnapshot snapshot = snapshot_of(f.index);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = vamana_snapshot_text(snapshot);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(vamana_snapshot_write)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

void vamana_snapshot_read(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    const std::string text = vamana_snapshot_text(snapshot_of(f.index));
    for (auto _ : state) {
        auto back = parse_vamana_snapshot(text);
        if (!back) std::abort();
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(vamana_snapshot_read)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
