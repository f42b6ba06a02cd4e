/*
 * Answers nearest-neighbour queries by walking a graph from a few start nodes towards the query,
 * keeping a bounded sorted list of the best nodes met. greedy_search_into does the walk;
 * greedy_search, search_graph and VamanaIndex::search lead into it and differ in what they check
 * and in who owns the buffers. Visited nodes are told apart by generation stamps, which let one
 * array serve many searches without clearing. The walk itself checks no ids, so starts and
 * neighbour ids must each have a row.
 */
#include <immintrin.h>

#include <algorithm>
#include <string>

#include "detail.hpp"

namespace vantu {

namespace vamana_detail {

namespace {

// Stamp 0 means not seen in any search, so the generation must not be 0. If the counter wraps
// round to 0, old stamps could equal new generations: they are all cleared and counting restarts
// at 1.
void next_generation(VisitedStamps& visited) {
    if (++visited.generation == 0) {
        std::fill(visited.stamps.begin(), visited.stamps.end(), 0);
        visited.generation = 1;
    }
}

// Marks `id`, which is below the size of the stamps; false when it was already
// marked in this generation.
inline bool mark_visited(VisitedStamps& visited, std::uint32_t id) {
    if (visited.stamps[id] == visited.generation) return false;
    visited.stamps[id] = visited.generation;
    return true;
}

// The scratch of the searches of one thread.
struct SearchState {
    VisitedStamps visited;
    SearchScratch scratch;
    std::vector<std::uint32_t> starts;
    GreedySearchResult found;
};

}  // namespace

void greedy_search_into(std::span<const float> vectors, std::size_t dimensions,
                        std::span<const std::vector<std::uint32_t>> adjacency, const float* query,
                        std::span<const std::uint32_t> starts, std::size_t k, std::size_t search_list_size,
                        VisitedStamps& visited, SearchScratch& scratch, GreedySearchResult& out) {
    using Candidate = SearchScratch::Candidate;
    const float* rows = vectors.data();
    // With k = 20 and a search list of 10 the bound is 20, since a list shorter than k could not
    // yield k results.
    const std::size_t cap = std::max(k, search_list_size);
    const auto order = [](const Candidate& a, const Candidate& b) { return nearer(a.node, b.node); };

    out.nearest.clear();
    out.expanded.clear();
    // Every id is below the number of rows: one stamp per row up front.
    const std::size_t row_count = dimensions == 0 ? 0 : vectors.size() / dimensions;
    // Stamps are not shrunk: extra ones left by a larger set do no harm. New ones start at 0,
    // which differs from any generation in use. The raw pointer below is taken after this resize,
    // as growing may move the array.
    if (visited.stamps.size() < row_count) visited.stamps.resize(row_count, 0);
    next_generation(visited);
    std::uint64_t* const stamps = visited.stamps.data();
    const std::uint64_t generation = visited.generation;
    auto& list = scratch.candidates;
    list.clear();
    for (std::uint32_t s : starts) {
        if (!mark_visited(visited, s)) continue;
        list.push_back({{s, l2(query, rows + std::size_t{s} * dimensions, dimensions)}, false});
    }
    std::sort(list.begin(), list.end(), order);
    if (list.size() > cap) list.resize(cap);

    // The list stays sorted by distance then id, so the best unexpanded entry
    // is the first unexpanded one. A node enters the list at most once (it is
    // marked when first seen), and a newcomer that would fall past the bound
    // is never inserted: the same list as sorting everything and cutting.
    std::size_t first_open = 0;
    while (first_open < list.size()) {
        list[first_open].expanded = true;
        const VamanaNeighbor best = list[first_open].node;
        out.expanded.push_back(best);
        const auto& neighbours = adjacency[best.id];
        auto& fresh = scratch.ids;
        auto& fresh_rows = scratch.rows;
        fresh.resize(neighbours.size());
        fresh_rows.resize(neighbours.size());
        std::size_t fresh_count = 0;
        for (std::uint32_t u : neighbours) {
            if (stamps[u] == generation) continue;
            stamps[u] = generation;
            fresh[fresh_count] = u;
            fresh_rows[fresh_count] = rows + std::size_t{u} * dimensions;
            // Asks for the start of the row ahead of time, so that it may be in cache when the
            // distances are computed as a batch after the loop.
            _mm_prefetch(reinterpret_cast<const char*>(fresh_rows[fresh_count++]), _MM_HINT_T0);
        }
        fresh.resize(fresh_count);
        fresh_rows.resize(fresh_count);
        scratch.distances.resize(fresh.size());
        // A full list refuses anything farther than its last entry, so such
        // distances need not be finished.
        if (list.size() >= cap) {
            // The bound is read once for the batch. Insertions can only bring the last entry
            // nearer, so a distance given up against this bound would be refused by the later,
            // tighter one too.
            l2_many_bounded(query, fresh_rows.data(), fresh.size(), dimensions, list.back().node.distance,
                            scratch.distances.data());
        } else {
            l2_many(query, fresh_rows.data(), fresh.size(), dimensions, scratch.distances.data());
        }
        // The lowest open position after this expansion. If entry 4 was expanded and newcomers
        // land at 2 and then 3, it goes from 5 to 2 and stays there, so the walk steps back to the
        // nearer node.
        std::size_t next_open = first_open + 1;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            const Candidate c{{fresh[i], scratch.distances[i]}, false};
            if (list.size() >= cap && !order(c, list.back())) continue;
            const auto at = std::upper_bound(list.begin(), list.end(), c, order);
            next_open = std::min(next_open, static_cast<std::size_t>(at - list.begin()));
            list.insert(at, c);
            if (list.size() > cap) list.pop_back();
        }
        first_open = next_open;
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
    // Fresh scratch for each call; only the stamps are carried over by the caller. The single
    // start is viewed as a span of one over the parameter, which lives as long as the call.
    vamana_detail::SearchScratch scratch;
    GreedySearchResult out;
    vamana_detail::greedy_search_into(vectors, dimensions, adjacency, query.data(), std::span(&start, 1), k,
                                      search_list_size, visited, scratch, out);
    return out;
}

std::expected<GreedySearchResult, VamanaError> search_graph(const VamanaGraph& graph, std::span<const float> vectors,
                                                            std::size_t dimensions, std::span<const float> query,
                                                            std::size_t k, std::size_t search_list_size,
                                                            VisitedStamps& visited) {
    // The order of the checks matters: an empty query with zero dimensions passes this line and
    // must be stopped by the next, before the remainder and the division by dimensions.
    if (query.size() != dimensions) return std::unexpected(VamanaError::DimensionMismatch{dimensions, query.size()});
    if (dimensions == 0) return std::unexpected(VamanaError::invalid_config("dimensions must be > 0"));
    if (vectors.size() % dimensions != 0) {
        // Reports the leftover, not the total: 10 floats at 4 dimensions give expected 4, got 2.
        return std::unexpected(VamanaError::DimensionMismatch{dimensions, vectors.size() % dimensions});
    }
    const std::size_t rows = vectors.size() / dimensions;
    const std::size_t nodes = graph.adjacency.size();
    if (rows < nodes) {
        return std::unexpected(VamanaError::invalid_index_file(
            "vectors has " + std::to_string(rows) + " rows but graph has " + std::to_string(nodes) + " nodes"));
    }
    // A hand-made graph whose entry node has no row would read past the vectors.
    if (graph.medoid >= nodes) {
        return std::unexpected(VamanaError::invalid_index_file(
            "medoid " + std::to_string(graph.medoid) + " out of range for " + std::to_string(nodes) + " nodes"));
    }
    if (k == 0) return std::unexpected(VamanaError::invalid_config("k must be > 0"));
    if (search_list_size == 0) return std::unexpected(VamanaError::invalid_config("search_list_size must be > 0"));
    return greedy_search(vectors, dimensions, graph.adjacency, query, graph.medoid, k, search_list_size, visited);
}

std::expected<std::vector<VamanaNeighbor>, VamanaError> VamanaIndex::search(std::span<const float> query,
                                                                            std::size_t k) const {
    return search(query, k, params_.search_list_size);
}

std::expected<std::vector<VamanaNeighbor>, VamanaError> VamanaIndex::search(std::span<const float> query, std::size_t k,
                                                                            std::size_t search_list_size) const {
    if (query.size() != dimensions_) return std::unexpected(VamanaError::DimensionMismatch{dimensions_, query.size()});
    // Tested before the values are, so a query of the right length with k = 0 gets an empty result
    // even if it holds NaN; search_graph treats k = 0 as an error.
    if (k == 0) return std::vector<VamanaNeighbor>{};
    if (auto finite = check_finite(query, "search query"); !finite) return std::unexpected(finite.error());
    if (search_list_size == 0) return std::unexpected(VamanaError::invalid_config("search_list_size must be > 0"));
    // Each thread keeps its scratch across searches: the visited stamps only
    // grow, and a new generation per search stands for clearing them.
    thread_local vamana_detail::SearchState state;
    // state.starts carries the start nodes from this call to the walk. The state is shared by all
    // indexes searched on this thread, so nothing in it may be relied on after the next search.
    vamana_detail::nearest_entries(entry_ids_, entry_rows_, dimensions_, query.data(), vamana_detail::search_starts,
                                   state.scratch, state.starts);
    vamana_detail::greedy_search_into(vectors(), dimensions_, graph_.adjacency, query.data(), state.starts, k,
                                      search_list_size, state.visited, state.scratch, state.found);
    // Copied rather than moved, so the thread's buffer keeps its capacity for the next search.
    std::vector<VamanaNeighbor> nearest = state.found.nearest;
    std::sort(nearest.begin(), nearest.end(), vamana_detail::nearer);
    return nearest;
}

std::expected<VamanaGraph, VamanaError> VamanaGraph::create(std::size_t n, std::uint32_t medoid) {
    // Tested first, so that n = 0 gives the empty-input error; the medoid test would otherwise
    // refuse it with a range message.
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
