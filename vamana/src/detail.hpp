#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vantu/vamana/index.hpp"

namespace vantu::vamana_detail {

// Squared distance of two rows of `d` floats (the fixed addition order of
// `squared_l2`).
float l2(const float* a, const float* b, std::size_t d);
// Distances of `query` to each of `count` rows, in one pass for four rows at
// a time; each result equals `l2(query, rows[i], d)`.
void l2_many(const float* query, const float* const* rows, std::size_t count, std::size_t d, float* out);

// IEEE total order of 32-bit floats.
inline std::int32_t total_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_key(a) < total_key(b); }

// Distance first (total order), then the smaller id.
inline bool nearer(const VamanaNeighbor& a, const VamanaNeighbor& b) {
    const auto ka = total_key(a.distance), kb = total_key(b.distance);
    return ka != kb ? ka < kb : a.id < b.id;
}

// Reusable buffers of one searching thread.
struct SearchScratch {
    struct Candidate {
        VamanaNeighbor node;
        bool expanded = false;
    };
    std::vector<Candidate> candidates;
    std::vector<VamanaNeighbor> prune_pairs;
    std::vector<std::uint32_t> ids;
    std::vector<const float*> rows;
    std::vector<float> distances;
};

// Greedy search writing into `out` (cleared first).
void greedy_search_into(std::span<const float> vectors, std::size_t dimensions,
                        std::span<const std::vector<std::uint32_t>> adjacency, const float* query,
                        std::uint32_t start, std::size_t k, std::size_t search_list_size, VisitedStamps& visited,
                        SearchScratch& scratch, GreedySearchResult& out);

// Robust prune writing the chosen ids into `out` (cleared first).
void robust_prune_into(std::span<const float> vectors, std::size_t dimensions, std::uint32_t node,
                       std::span<const std::uint32_t> candidates, double alpha, std::size_t max_degree,
                       SearchScratch& scratch, std::vector<std::uint32_t>& out);

// `build_graph` with a given number of threads (0: one per processor).
std::expected<VamanaGraph, VamanaError> build_graph_with_threads(std::span<const float> vectors,
                                                                 const VamanaParams& params, std::size_t threads);

}  // namespace vantu::vamana_detail
