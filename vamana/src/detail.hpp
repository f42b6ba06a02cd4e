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
// The same, except that a distance above `bound` may come out as any value
// above `bound` (the work stops early once that is certain).
void l2_many_bounded(const float* query, const float* const* rows, std::size_t count, std::size_t d, float bound,
                     float* out);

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
    std::vector<float> chosen_distances;
    std::vector<VamanaNeighbor> deferred;
    std::vector<VamanaNeighbor> entry_order;
};

// Greedy search writing into `out` (cleared first); the candidate list starts
// with every node of `starts` (distinct ids).
void greedy_search_into(std::span<const float> vectors, std::size_t dimensions,
                        std::span<const std::vector<std::uint32_t>> adjacency, const float* query,
                        std::span<const std::uint32_t> starts, std::size_t k, std::size_t search_list_size,
                        VisitedStamps& visited, SearchScratch& scratch, GreedySearchResult& out);

// Robust prune writing the chosen ids into `out` (cleared first). `twin` is the
// node's successor in its ring of identical vectors (the node itself when its
// vector is unique): it is always chosen first. The last max_degree / 4 places
// go first to candidates that lie beyond every chosen neighbour (farther from
// each of them than that neighbour is from the node), so that a node inside a
// dense group keeps edges that leave it.
void robust_prune_into(std::span<const float> vectors, std::size_t dimensions, std::uint32_t node, std::uint32_t twin,
                       std::span<const std::uint32_t> candidates, double alpha, std::size_t max_degree,
                       SearchScratch& scratch, std::vector<std::uint32_t>& out);

// The nodes of the medoid sample: a partial shuffle of 0 … n-1 by the sample
// generator, its first min(n, 1000) places.
std::vector<std::uint32_t> medoid_sample(std::size_t n);

// The entry nodes of every search: the medoid, then the sample's nodes in
// sample order (without the medoid), `entry_count` in all at most, with their
// rows copied side by side.
struct EntryNodes {
    std::vector<std::uint32_t> ids;
    std::vector<float> rows;
};
EntryNodes entry_nodes(std::span<const float> vectors, std::size_t dimensions, std::size_t n, std::uint32_t medoid);

// The starts of a search for `query`: the entry nodes nearest to it (at most
// `count`), nearest first, ties by id.
void nearest_entries(std::span<const std::uint32_t> ids, std::span<const float> rows, std::size_t dimensions,
                     const float* query, std::size_t count, SearchScratch& scratch, std::vector<std::uint32_t>& out);

// The most entry nodes an index keeps.
inline constexpr std::size_t entry_count = 128;

// How many entry nodes start a search.
inline constexpr std::size_t search_starts = 4;

// Per node, the next node with an identical vector, every coordinate equal
// (ids ascending, the largest wrapping to the smallest), or the node itself.
std::vector<std::uint32_t> twin_rings(std::span<const float> vectors, std::size_t dimensions, std::size_t n);

// `build_graph` with a given number of threads (0: one per processor).
std::expected<VamanaGraph, VamanaError> build_graph_with_threads(std::span<const float> vectors,
                                                                 const VamanaParams& params, std::size_t threads);

}  // namespace vantu::vamana_detail
