#include <algorithm>
#include <string>

#include "detail.hpp"

namespace vantu {

namespace vamana_detail {

namespace {

void next_generation(VisitedStamps& visited) {
    if (++visited.generation == 0) {
        std::fill(visited.stamps.begin(), visited.stamps.end(), 0);
        visited.generation = 1;
    }
}

// Marks `id`; false when it was already marked in this generation.
bool mark(VisitedStamps& visited, std::uint32_t id) {
    if (id >= visited.stamps.size()) visited.stamps.resize(std::size_t{id} + 1, 0);
    if (visited.stamps[id] == visited.generation) return false;
    visited.stamps[id] = visited.generation;
    return true;
}

}  // namespace

void greedy_search_into(std::span<const float> vectors, std::size_t dimensions,
                        std::span<const std::vector<std::uint32_t>> adjacency, const float* query,
                        std::uint32_t start, std::size_t k, std::size_t search_list_size, VisitedStamps& visited,
                        SearchScratch& scratch, GreedySearchResult& out) {
    using Candidate = SearchScratch::Candidate;
    const float* rows = vectors.data();
    const std::size_t cap = std::max(k, search_list_size);
    const auto order = [](const Candidate& a, const Candidate& b) { return nearer(a.node, b.node); };

    out.nearest.clear();
    out.expanded.clear();
    next_generation(visited);
    auto& list = scratch.candidates;
    list.clear();
    list.push_back({{start, l2(query, rows + std::size_t{start} * dimensions, dimensions)}, false});
    mark(visited, start);

    // The list stays sorted by distance then id, so the best unexpanded entry
    // is the first unexpanded one.
    std::size_t first_open = 0;
    while (first_open < list.size()) {
        Candidate& best = list[first_open];
        best.expanded = true;
        out.expanded.push_back(best.node);
        const std::size_t old_size = list.size();
        auto& fresh = scratch.ids;
        fresh.clear();
        for (std::uint32_t u : adjacency[best.node.id]) {
            if (mark(visited, u)) fresh.push_back(u);
        }
        scratch.rows.clear();
        for (std::uint32_t u : fresh) scratch.rows.push_back(rows + std::size_t{u} * dimensions);
        scratch.distances.resize(fresh.size());
        l2_many(query, scratch.rows.data(), fresh.size(), dimensions, scratch.distances.data());
        for (std::size_t i = 0; i < fresh.size(); ++i) list.push_back({{fresh[i], scratch.distances[i]}, false});
        if (list.size() > old_size) {
            std::sort(list.begin() + static_cast<std::ptrdiff_t>(old_size), list.end(), order);
            std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(old_size), list.end(),
                               order);
            list.erase(std::unique(list.begin(), list.end(),
                                   [](const Candidate& a, const Candidate& b) { return a.node.id == b.node.id; }),
                       list.end());
        }
        if (list.size() > cap) list.resize(cap);
        first_open = 0;
        while (first_open < list.size() && list[first_open].expanded) ++first_open;
    }

    const std::size_t take = std::min(k, list.size());
    out.nearest.reserve(take);
    for (std::size_t i = 0; i < take; ++i) out.nearest.push_back(list[i].node);
}

}  // namespace vamana_detail

GreedySearchResult greedy_search(std::span<const float> vectors, std::size_t dimensions,
                                 std::span<const std::vector<std::uint32_t>> adjacency, std::span<const float> query,
                                 std::uint32_t start, std::size_t k, std::size_t search_list_size,
                                 VisitedStamps& visited) {
    vamana_detail::SearchScratch scratch;
    GreedySearchResult out;
    vamana_detail::greedy_search_into(vectors, dimensions, adjacency, query.data(), start, k, search_list_size,
                                      visited, scratch, out);
    return out;
}

std::expected<GreedySearchResult, VamanaError> search_graph(const VamanaGraph& graph, std::span<const float> vectors,
                                                            std::size_t dimensions, std::span<const float> query,
                                                            std::size_t k, std::size_t search_list_size,
                                                            VisitedStamps& visited) {
    if (query.size() != dimensions) return std::unexpected(VamanaError::DimensionMismatch{dimensions, query.size()});
    if (dimensions == 0) return std::unexpected(VamanaError::invalid_config("dimensions must be > 0"));
    if (vectors.size() % dimensions != 0) {
        return std::unexpected(VamanaError::DimensionMismatch{dimensions, vectors.size() % dimensions});
    }
    const std::size_t rows = vectors.size() / dimensions;
    const std::size_t nodes = graph.adjacency.size();
    if (rows < nodes) {
        return std::unexpected(VamanaError::invalid_index_file("vectors has " + std::to_string(rows) +
                                                               " rows but graph has " + std::to_string(nodes) +
                                                               " nodes"));
    }
    // A hand-made graph whose entry node has no row would read past the vectors.
    if (graph.medoid >= nodes) {
        return std::unexpected(VamanaError::invalid_index_file("medoid " + std::to_string(graph.medoid) +
                                                               " out of range for " + std::to_string(nodes) +
                                                               " nodes"));
    }
    if (k == 0) return std::unexpected(VamanaError::invalid_config("k must be > 0"));
    if (search_list_size == 0) return std::unexpected(VamanaError::invalid_config("search_list_size must be > 0"));
    return greedy_search(vectors, dimensions, graph.adjacency, query, graph.medoid, k, search_list_size, visited);
}

std::expected<std::vector<VamanaNeighbor>, VamanaError> VamanaIndex::search(std::span<const float> query,
                                                                            std::size_t k) const {
    if (query.size() != dimensions_) return std::unexpected(VamanaError::DimensionMismatch{dimensions_, query.size()});
    if (k == 0) return std::vector<VamanaNeighbor>{};
    if (auto finite = check_finite(query, "search query"); !finite) return std::unexpected(finite.error());
    VisitedStamps visited(num_vectors_);
    auto found = search_graph(graph_, vectors(), dimensions_, query, k, params_.search_list_size, visited);
    if (!found) return std::unexpected(found.error());
    std::vector<VamanaNeighbor> nearest = std::move(found->nearest);
    std::sort(nearest.begin(), nearest.end(), vamana_detail::nearer);
    return nearest;
}

std::expected<VamanaGraph, VamanaError> VamanaGraph::create(std::size_t n, std::uint32_t medoid) {
    if (n == 0) return std::unexpected(VamanaError::EmptyInput{});
    if (medoid >= n) {
        return std::unexpected(VamanaError::invalid_index_file("medoid " + std::to_string(medoid) +
                                                               " out of range for " + std::to_string(n) + " nodes"));
    }
    VamanaGraph graph;
    graph.adjacency.resize(n);
    graph.medoid = medoid;
    return graph;
}

}  // namespace vantu
