#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vantu/vamana/error.hpp"

namespace vantu {

struct VamanaSnapshot;
struct VamanaIndexSnapshot;

// Parameters of a graph index; callers always give all four.
struct VamanaParams {
    std::size_t dimensions = 0;        // length of every vector
    std::size_t max_degree = 0;        // most out-neighbours a node keeps (R)
    std::size_t search_list_size = 0;  // bound on a greedy search's candidate list (L)
    double alpha = 0.0;                // pruning factor of the second construction pass

    static std::expected<void, VamanaError> validate(const VamanaParams& params);

    bool operator==(const VamanaParams&) const = default;
};

// Out-neighbour lists indexed by node id, and the entry node of every search.
struct VamanaGraph {
    std::vector<std::vector<std::uint32_t>> adjacency;
    std::uint32_t medoid = 0;

    // n empty lists with the given entry node.
    static std::expected<VamanaGraph, VamanaError> create(std::size_t n, std::uint32_t medoid);

    bool operator==(const VamanaGraph&) const = default;
};

// Visited marks of a greedy search, reusable across searches: a node is
// visited when its stamp equals the current generation.
struct VisitedStamps {
    std::vector<std::uint64_t> stamps;
    std::uint64_t generation = 0;

    VisitedStamps() = default;
    // n zero stamps at generation 1.
    explicit VisitedStamps(std::size_t n) : stamps(n, 0), generation(1) {}
};

// A node and its squared Euclidean distance to a query.
struct VamanaNeighbor {
    std::uint32_t id = 0;
    float distance = 0.0f;

    bool operator==(const VamanaNeighbor&) const = default;
};

struct GreedySearchResult {
    std::vector<VamanaNeighbor> nearest;   // at most k, nearest first
    std::vector<VamanaNeighbor> expanded;  // in the order they were expanded
};

// A read-only approximate-nearest-neighbour graph over a fixed set of vectors,
// searched greedily under squared Euclidean distance from the entry nodes
// nearest to the query. Callers wanting cosine similarity normalise vectors
// and queries first. Nodes with identical vectors are linked in a ring, so
// every copy is reachable.
class VamanaIndex {
public:
    // Builds the graph over n rows of `params.dimensions` floats laid end to
    // end; the index keeps its own copy of the floats. Deterministic: the same
    // input gives the same graph for every number of worker threads.
    static std::expected<VamanaIndex, VamanaError> build(std::span<const float> vectors, const VamanaParams& params);

    // Restores an index from its persisted form after checking it whole.
    static std::expected<VamanaIndex, VamanaError> from_snapshot(const VamanaSnapshot& snapshot);

    // The k nearest nodes found, nearest first, ties by id, with the index's
    // search list size. A search starts from the entry nodes nearest to the
    // query and keeps at most max(k, search list size) candidates: a larger
    // list finds more of the true neighbours and costs more time.
    std::expected<std::vector<VamanaNeighbor>, VamanaError> search(std::span<const float> query, std::size_t k) const;
    std::expected<std::vector<VamanaNeighbor>, VamanaError> search(std::span<const float> query, std::size_t k,
                                                                   std::size_t search_list_size) const;

    // Graph, parameters and vectors in their persisted form.
    VamanaIndexSnapshot index_snapshot() const;

    std::span<const float> vectors() const { return vectors_; }
    const VamanaGraph& graph() const { return graph_; }
    const VamanaParams& params() const { return params_; }
    std::size_t num_vectors() const { return num_vectors_; }
    std::size_t dimensions() const { return dimensions_; }
    // The nodes searches start from: the medoid, then up to 127 nodes of the
    // medoid sample, which depends on the number of nodes alone, so a restored
    // index has the same ones.
    std::span<const std::uint32_t> entry_points() const { return entry_ids_; }

private:
    VamanaIndex(std::vector<float> vectors, VamanaGraph graph, VamanaParams params, std::size_t num_vectors);

    std::vector<float> vectors_;
    VamanaGraph graph_;
    VamanaParams params_;
    std::size_t num_vectors_ = 0;
    std::size_t dimensions_ = 0;
    std::vector<std::uint32_t> entry_ids_;
    std::vector<float> entry_rows_;  // their vectors side by side
};

// Success, or NonFinite naming the context and the first NaN or infinite value.
std::expected<void, VamanaError> check_finite(std::span<const float> values, std::string_view context);

// Squared Euclidean distance in 32-bit floats with a fixed order of additions
// (eight running sums over chunks of eight, then the tail), so the result is
// bit-identical on every machine.
float squared_l2(std::span<const float> a, std::span<const float> b);

// The graph of a build, with every check of `VamanaIndex::build` except the
// finiteness of the floats.
std::expected<VamanaGraph, VamanaError> build_graph(std::span<const float> vectors, const VamanaParams& params);

// Best-first search for `query` from `start`, keeping at most
// max(k, search_list_size) candidates. Every id in `adjacency` and `start`
// must be below the number of rows of `vectors`.
GreedySearchResult greedy_search(std::span<const float> vectors, std::size_t dimensions,
                                 std::span<const std::vector<std::uint32_t>> adjacency, std::span<const float> query,
                                 std::uint32_t start, std::size_t k, std::size_t search_list_size,
                                 VisitedStamps& visited);

// Chooses at most `max_degree` out-neighbours of `node` among `candidates`,
// nearest first, dropping a candidate that an already chosen one covers (a
// chosen neighbour identical to the node covers only further copies of it).
// The last max_degree / 4 places go first to candidates farther from every
// chosen neighbour than that neighbour is from the node, so that a node inside
// a dense group keeps edges leaving it; places they leave go to the others.
std::vector<std::uint32_t> robust_prune(std::span<const float> vectors, std::size_t dimensions, std::uint32_t node,
                                        std::span<const std::uint32_t> candidates, double alpha,
                                        std::size_t max_degree);

// The validating entry into a greedy search from the graph's medoid alone
// (`VamanaIndex::search` starts from the entry nodes nearest the query).
std::expected<GreedySearchResult, VamanaError> search_graph(const VamanaGraph& graph, std::span<const float> vectors,
                                                            std::size_t dimensions, std::span<const float> query,
                                                            std::size_t k, std::size_t search_list_size,
                                                            VisitedStamps& visited);

}  // namespace vantu
