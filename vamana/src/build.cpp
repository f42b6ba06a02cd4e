/*
 * Builds a neighbour graph with a bounded number of edges per node over row-major float vectors,
 * and an index that owns the vectors, the graph and a table of entry rows. A build checks its
 * input, picks a medoid, gives the nodes random neighbours, then refines the graph in two passes
 * over one shuffled order. A pass works in batches: parallel searches and prunes against a frozen
 * graph, a sequential store of the new lists, then reverse edges grouped by target. Parallel tasks
 * write to separate slots and use per-thread buffers, so the code takes no locks of its own.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "chacha.hpp"
#include "detail.hpp"
#include "worker_pool.hpp"

namespace vantu {

namespace vamana_detail {

namespace {

// Keys of the generators behind the medoid sample and the initial neighbours
// (one key, two fresh streams), and behind the insertion order.
constexpr char sample_seed[] = "vantu graph index: sample/edges.";
constexpr char order_seed[] = "vantu graph index: insert order.";
static_assert(sizeof(sample_seed) == 33 && sizeof(order_seed) == 33);

std::array<std::uint8_t, 32> seed_bytes(const char (&text)[33]) {
    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), text, 32);
    return seed;
}

// Nodes a batch of searches sees in one fixed state of the graph.
constexpr std::size_t batch_size = 1024;
// Nodes per task of the medoid scan.
constexpr std::size_t scan_chunk = 4096;

// Validation comes first because it rejects zero dimensions, by which the remainder below divides.
// The data must be whole rows: 10 floats with 4 dimensions fail with a remainder of 2.
std::expected<void, VamanaError> check_shape(std::span<const float> vectors, const VamanaParams& params) {
    if (auto valid = VamanaParams::validate(params); !valid) return valid;
    if (vectors.empty()) return std::unexpected(VamanaError::EmptyInput{});
    if (vectors.size() % params.dimensions != 0) {
        return std::unexpected(VamanaError::DimensionMismatch{params.dimensions, vectors.size() % params.dimensions});
    }
    return {};
}

// Ids are 32-bit, and the shuffles also cast ranges as large as n itself to uint32_t.
std::expected<void, VamanaError> check_count(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(VamanaError::TooManyVectors{n});
    return {};
}

// Averages the sampled rows into a centroid, then scans all n rows in parallel. The sample must
// not be empty, since the mean divides by its size.
std::uint32_t find_medoid(std::span<const float> vectors, std::size_t dimensions, std::size_t n,
                          const std::vector<std::uint32_t>& sample, WorkerPool& pool) {
    const float* rows = vectors.data();
    const std::size_t m = sample.size();
    std::vector<float> centroid(dimensions, 0.0f);
    for (std::size_t s = 0; s < m; ++s) {
        const float* row = rows + std::size_t{sample[s]} * dimensions;
        for (std::size_t d = 0; d < dimensions; ++d) centroid[d] += row[d];
    }
    const float scale = 1.0f / static_cast<float>(m);
    for (float& c : centroid) c *= scale;

    // The nearest node to the centroid; equal distances keep the smaller id
    // and a NaN distance never wins, so chunks combine in any order.
    struct Best {
        float distance = std::numeric_limits<float>::infinity();
        std::uint32_t id = 0;
        bool found = false;
    };
    const auto better = [](const Best& a, const Best& b) {
        if (!b.found) return a.found;
        if (!a.found) return false;
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    };
    // Rounded up so a partial last chunk is scanned too: 10000 nodes give 3 chunks, the last
    // covering 8192 to 9999.
    const std::size_t chunks = (n + scan_chunk - 1) / scan_chunk;
    std::vector<Best> bests(chunks);
    pool.for_each(chunks, [&](std::size_t c, std::size_t) {
        Best best;
        const std::size_t end = std::min(n, (c + 1) * scan_chunk);
        for (std::size_t v = c * scan_chunk; v < end; ++v) {
            const float d = l2(rows + v * dimensions, centroid.data(), dimensions);
            // The search starts from infinity and the comparison is strict, so a distance that
            // overflowed to infinity is not recorded and found stays false.
            if (d < best.distance) best = {d, static_cast<std::uint32_t>(v), true};
        }
        bests[c] = best;
    });
    Best best;
    for (const Best& b : bests) {
        if (better(b, best)) best = b;
    }
    // Falls back to node 0 when no row had a distance below infinity.
    return best.found ? best.id : 0;
}

// Every node starts with min(R, n - 1) distinct random neighbours other than
// itself, drawn by a partial shuffle of the ids without the node.
std::vector<std::vector<std::uint32_t>> initial_neighbours(std::size_t n, std::size_t max_degree) {
    std::vector<std::vector<std::uint32_t>> adjacency(n);
    // n must be at least 1, or n - 1 would wrap. A single node gets degree 0 and an empty list,
    // without a draw.
    const std::size_t degree = std::min(max_degree, n - 1);
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    std::vector<std::size_t> swaps(degree);
    ChaChaRng rng(seed_bytes(sample_seed));
    for (std::size_t v = 0; v < n; ++v) {
        // Parks v in the last slot, outside the range of the draws. With n = 5 and v = 1 the ids
        // become 0 4 2 3 1, and the first draw picks from slots 0 to 3.
        std::swap(ids[v], ids[n - 1]);
        auto& list = adjacency[v];
        list.reserve(degree);
        for (std::size_t j = 0; j < degree; ++j) {
            const std::size_t k = j + rng.below_u64(n - 1 - j);
            std::swap(ids[j], ids[k]);
            swaps[j] = k;
            list.push_back(ids[j]);
        }
        // Undoes the swaps newest first, which restores ids to 0 … n-1 in degree steps instead of
        // n. The next node relies on this, since it expects v at ids[v].
        for (std::size_t j = degree; j-- > 0;) std::swap(ids[j], ids[swaps[j]]);
        std::swap(ids[v], ids[n - 1]);
        std::sort(list.begin(), list.end());
    }
    return adjacency;
}

// Fisher-Yates shuffle of all ids, from the last place down. The guard on n keeps n - 1 from
// wrapping when n is 0.
std::vector<std::uint32_t> insertion_order(std::size_t n) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (n >= 2) {
        ChaChaRng rng(seed_bytes(order_seed));
        for (std::size_t i = n - 1; i >= 1; --i) {
            const std::size_t j = rng.below_u32(static_cast<std::uint32_t>(i + 1));
            std::swap(order[i], order[j]);
        }
    }
    return order;
}

// Per-thread state of the build's searches and prunes.
struct Worker {
    VisitedStamps visited;
    SearchScratch scratch;
    GreedySearchResult found;
    // Kept apart from scratch because robust_prune_into reads its candidates while it overwrites
    // scratch.ids.
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> starts;
};

// What every pass reads besides the lists: the entry nodes and the rings of
// identical vectors.
struct BuildContext {
    std::span<const float> vectors;
    // These members are references and vectors is a view, so what they refer to must outlive both
    // passes.
    const VamanaParams& params;
    const EntryNodes& entries;
    const std::vector<std::uint32_t>& twins;
};

// Refines the list of each node once, in the given order. The three steps of a batch must not
// overlap, because the searches read adjacency and the later two change it. Later batches search
// the graph that earlier ones have updated.
void run_pass(const BuildContext& ctx, const std::vector<std::uint32_t>& order, double alpha,
              std::vector<std::vector<std::uint32_t>>& adjacency, std::vector<Worker>& workers, WorkerPool& pool) {
    const std::span<const float> vectors = ctx.vectors;
    const std::size_t n = adjacency.size();
    const std::size_t dims = ctx.params.dimensions;
    const std::size_t degree = ctx.params.max_degree;
    std::vector<std::vector<std::uint32_t>> fresh;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> incoming;  // (target, source)
    std::vector<std::size_t> group_starts;

    for (std::size_t begin = 0; begin < n; begin += batch_size) {
        const std::size_t count = std::min(batch_size, n - begin);
        const std::span<const std::uint32_t> batch(order.data() + begin, count);
        fresh.resize(count);

        // The searches only read the lists as they stand at the start of the
        // batch: nothing writes them until every search has finished.
        pool.for_each(count, [&](std::size_t i, std::size_t w) {
            Worker& worker = workers[w];
            const std::uint32_t p = batch[i];
            const float* query = vectors.data() + std::size_t{p} * dims;
            nearest_entries(ctx.entries.ids, ctx.entries.rows, dims, query, search_starts, worker.scratch,
                            worker.starts);
            greedy_search_into(vectors, dims, adjacency, query, worker.starts, degree, ctx.params.search_list_size,
                               worker.visited, worker.scratch, worker.found);
            // The pool joins the nodes the search expanded, the nearest it found and the current
            // neighbours, so an existing edge competes again even if the search missed it. It may
            // contain p itself, which robust_prune_into skips.
            auto& candidates = worker.candidates;
            candidates.clear();
            for (const auto& e : worker.found.expanded) candidates.push_back(e.id);
            for (const auto& e : worker.found.nearest) candidates.push_back(e.id);
            candidates.insert(candidates.end(), adjacency[p].begin(), adjacency[p].end());
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            robust_prune_into(vectors, dims, p, ctx.twins[p], candidates, alpha, degree, worker.scratch, fresh[i]);
        });

        incoming.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t p = batch[i];
            adjacency[p].assign(fresh[i].begin(), fresh[i].end());
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t p = batch[i];
            // Turns each new edge from p to q into a request for the way back: node 7 with
            // neighbours 2 and 5 yields (2, 7) and (5, 7).
            for (std::uint32_t q : adjacency[p]) {
                if (q != p) incoming.emplace_back(q, p);
            }
        }
        // Group by target, keeping batch order within each group.
        std::stable_sort(incoming.begin(), incoming.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        group_starts.clear();
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            if (i == 0 || incoming[i].first != incoming[i - 1].first) group_starts.push_back(i);
        }
        // The closing bound lets group g end at group_starts[g + 1]. Targets 2 2 5 give bounds 0 2
        // 3, so two groups; with no incoming edges the single bound 0 gives zero tasks.
        group_starts.push_back(incoming.size());

        // A target belongs to exactly one group, so one task alone changes its list. The tasks
        // read no other node's list.
        pool.for_each(group_starts.size() - 1, [&](std::size_t g, std::size_t w) {
            Worker& worker = workers[w];
            const std::uint32_t q = incoming[group_starts[g]].first;
            auto& list = adjacency[q];
            for (std::size_t i = group_starts[g]; i < group_starts[g + 1]; ++i) {
                const std::uint32_t p = incoming[i].second;
                // p may already be there, for example when both nodes chose each other; a second
                // copy would use up a place.
                if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
            }
            if (list.size() > degree) {
                // Copied because the prune clears list and refills it as its output.
                worker.candidates.assign(list.begin(), list.end());
                robust_prune_into(vectors, dims, q, ctx.twins[q], worker.candidates, alpha, degree, worker.scratch,
                                  list);
            }
        });
    }
}

}  // namespace

// Walks the candidates from nearest to farthest and keeps one unless an already chosen neighbour
// covers it. The scratch buffers are overwritten, so candidates must not point into them.
void robust_prune_into(std::span<const float> vectors, std::size_t dimensions, std::uint32_t node, std::uint32_t twin,
                       std::span<const std::uint32_t> candidates, double alpha, std::size_t max_degree,
                       SearchScratch& scratch, std::vector<std::uint32_t>& out) {
    const float* rows = vectors.data();
    const float* own = rows + std::size_t{node} * dimensions;
    auto& ids = scratch.ids;
    ids.assign(candidates.begin(), candidates.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto& pairs = scratch.prune_pairs;
    pairs.clear();
    auto& cand_rows = scratch.rows;
    cand_rows.clear();
    for (std::uint32_t c : ids) {
        if (c == node || c == twin) continue;
        pairs.push_back({c, 0.0f});
        cand_rows.push_back(rows + std::size_t{c} * dimensions);
    }
    auto& distances = scratch.distances;
    distances.resize(pairs.size());
    l2_many(own, cand_rows.data(), pairs.size(), dimensions, distances.data());
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].distance = distances[i];
    std::sort(pairs.begin(), pairs.end(), nearer);

    // Chosen rows and their distances to the node; the distances of the chosen
    // rows to the candidate at hand are taken four at a time.
    const float a2 = static_cast<float>(alpha * alpha);
    out.clear();
    // From here on cand_rows holds the rows of the chosen neighbours, parallel to chosen and out.
    // The candidate rows it held were in id order and no longer match the sorted pairs.
    cand_rows.clear();
    auto& chosen = scratch.chosen_distances;
    chosen.clear();
    auto& deferred = scratch.deferred;
    deferred.clear();
    if (max_degree == 0) return;
    if (twin != node) {
        out.push_back(twin);
        cand_rows.push_back(rows + std::size_t{twin} * dimensions);
        chosen.push_back(0.0f);
    }
    // A quarter of the places, rounded down, is held back: 64 leaves 48 near places, while 3
    // leaves all 3.
    const std::size_t near_places = max_degree - max_degree / 4;
    float covered_by[4];
    for (const auto& [c, d] : pairs) {
        if (out.size() >= max_degree) break;
        const float* row = rows + std::size_t{c} * dimensions;
        bool covered = false;
        bool inside = false;  // no farther from some chosen neighbour than it is from the node
        for (std::size_t s = 0; s < out.size() && !covered; s += 4) {
            const std::size_t count = std::min<std::size_t>(4, out.size() - s);
            // Beyond both d and the chosen rows' own distances a chosen row
            // neither covers the candidate (alpha >= 1) nor holds it inside:
            // such distances need not be finished.
            float bound = d;
            for (std::size_t i = 0; i < count; ++i) bound = std::max(bound, chosen[s + i]);
            l2_many_bounded(row, cand_rows.data() + s, count, dimensions, bound, covered_by);
            for (std::size_t i = 0; i < count; ++i) {
                // A neighbour identical to the node covers only what is identical to both.
                if (d >= a2 * covered_by[i] && (chosen[s + i] > 0.0f || d == 0.0f)) {
                    covered = true;
                    break;
                }
                if (covered_by[i] <= chosen[s + i]) inside = true;
            }
        }
        // A covered candidate is dropped for good, not deferred, so the result may hold fewer than
        // max_degree ids.
        if (covered) continue;
        // With alpha 1.2 and d = 9, take a chosen neighbour at 8 from the node and 7 from the
        // candidate: 9 < 10.08 leaves it uncovered, 7 <= 8 puts it inside, so past the near places
        // it is deferred. With alpha 1.0 it would already be covered.
        if (out.size() < near_places || !inside) {
            out.push_back(c);
            cand_rows.push_back(row);
            chosen.push_back(d);
        } else {
            deferred.push_back({c, d});
        }
    }
    // Places no candidate beyond the chosen ones took go to the deferred ones, nearest first.
    for (std::size_t i = 0; i < deferred.size() && out.size() < max_degree; ++i) out.push_back(deferred[i].id);
}

std::vector<std::uint32_t> medoid_sample(std::size_t n) {
    const std::size_t m = std::min<std::size_t>(n, 1000);
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    if (n == 0) return ids;
    ChaChaRng sample_rng(seed_bytes(sample_seed));
    for (std::size_t i = n - 1;; --i) {
        const std::size_t j = sample_rng.below_u32(static_cast<std::uint32_t>(i + 1));
        std::swap(ids[i], ids[j]);
        if (i == n - m) break;
    }
    ids.resize(m);
    return ids;
}

EntryNodes entry_nodes(std::span<const float> vectors, std::size_t dimensions, std::size_t n, std::uint32_t medoid) {
    EntryNodes entries;
    entries.ids.push_back(medoid);
    // The sample is the same on each call for a given n, so the build and the VamanaIndex
    // constructor arrive at the same entry nodes for the same medoid.
    for (std::uint32_t v : medoid_sample(n)) {
        if (entries.ids.size() >= entry_count) break;
        // Skipping the medoid keeps the ids distinct, as the starts of greedy_search_into must be.
        if (v != medoid) entries.ids.push_back(v);
    }
    entries.rows.resize(entries.ids.size() * dimensions);
    for (std::size_t i = 0; i < entries.ids.size(); ++i) {
        const float* row = vectors.data() + std::size_t{entries.ids[i]} * dimensions;
        std::copy(row, row + dimensions, entries.rows.data() + i * dimensions);
    }
    return entries;
}

// Ranks the entries by distance to the query and sorts just the front of the ranking. It
// overwrites rows, distances and entry_order in scratch.
void nearest_entries(std::span<const std::uint32_t> ids, std::span<const float> entry_rows, std::size_t dimensions,
                     const float* query, std::size_t count, SearchScratch& scratch, std::vector<std::uint32_t>& out) {
    const std::size_t e = ids.size();
    auto& rows = scratch.rows;
    rows.resize(e);
    for (std::size_t i = 0; i < e; ++i) rows[i] = entry_rows.data() + i * dimensions;
    auto& distances = scratch.distances;
    distances.resize(e);
    l2_many(query, rows.data(), e, dimensions, distances.data());
    auto& order = scratch.entry_order;
    order.resize(e);
    for (std::size_t i = 0; i < e; ++i) order[i] = {ids[i], distances[i]};
    // Capped at e because partial_sort must not get a middle past the end.
    const std::size_t take = std::min(count, e);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), nearer);
    out.clear();
    for (std::size_t i = 0; i < take; ++i) out.push_back(order[i].id);
}

// Sorts the rows by hash so that equal ones end up side by side, then links each class of equal
// rows into a ring. run_pass hands these successors to robust_prune_into.
std::vector<std::uint32_t> twin_rings(std::span<const float> vectors, std::size_t dimensions, std::size_t n) {
    std::vector<std::uint32_t> twins(n);
    std::iota(twins.begin(), twins.end(), 0u);
    const float* rows = vectors.data();
    // Rows by content hash (zero signs ignored), then equal rows in id order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t v = 0; v < n; ++v) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t d = 0; d < dimensions; ++d) {
            // Adding +0.0 turns -0.0 into +0.0. The comparison in same() treats both zeros as
            // equal, so rows it calls equal must also get the same hash.
            const float x = rows[v * dimensions + d] + 0.0f;
            h = (h ^ std::bit_cast<std::uint32_t>(x)) * 1099511628211ull;
        }
        keyed[v] = {h, static_cast<std::uint32_t>(v)};
    }
    std::sort(keyed.begin(), keyed.end());
    // Different rows may share a hash, so equality is decided on the coordinates.
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
        return std::equal(rows + std::size_t{a} * dimensions, rows + (std::size_t{a} + 1) * dimensions,
                          rows + std::size_t{b} * dimensions);
    };
    std::vector<std::uint32_t> group, ring;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && keyed[j].first == keyed[i].first) ++j;
        if (j - i > 1) {
            // Within one hash, split into classes of equal rows (ids stay ascending).
            group.clear();
            for (std::size_t g = i; g < j; ++g) group.push_back(keyed[g].second);
            while (!group.empty()) {
                ring.clear();
                const std::uint32_t head = group.front();
                std::erase_if(group, [&](std::uint32_t v) {
                    if (!same(head, v)) return false;
                    ring.push_back(v);
                    return true;
                });
                // Equal rows 3, 8 and 20 give 3 to 8, 8 to 20 and 20 to 3; a ring of one points to
                // itself.
                for (std::size_t r = 0; r < ring.size(); ++r) twins[ring[r]] = ring[(r + 1) % ring.size()];
            }
        }
        i = j;
    }
    return twins;
}

// The checks run first because later steps rely on whole rows, at least one node and ids that fit
// 32 bits. The medoid must be known before the entry nodes, and both entries and twins before the
// passes.
std::expected<VamanaGraph, VamanaError> build_graph_with_threads(std::span<const float> vectors,
                                                                 const VamanaParams& params, std::size_t threads) {
    if (auto ok = check_shape(vectors, params); !ok) return std::unexpected(ok.error());
    const std::size_t n = vectors.size() / params.dimensions;
    if (auto ok = check_count(n); !ok) return std::unexpected(ok.error());

    WorkerPool pool(threads);
    VamanaGraph graph;
    graph.medoid = find_medoid(vectors, params.dimensions, n, medoid_sample(n), pool);
    graph.adjacency = initial_neighbours(n, params.max_degree);
    const std::vector<std::uint32_t> order = insertion_order(n);
    const EntryNodes entries = entry_nodes(vectors, params.dimensions, n, graph.medoid);
    const std::vector<std::uint32_t> twins = twin_rings(vectors, params.dimensions, n);
    const BuildContext ctx{vectors, params, entries, twins};

    std::vector<Worker> workers(pool.size());
    for (Worker& w : workers) w.visited = VisitedStamps(n);
    // The first pass uses the strictest allowed alpha; the second starts from its graph and covers
    // less when params.alpha is larger.
    run_pass(ctx, order, 1.0, graph.adjacency, workers, pool);
    run_pass(ctx, order, params.alpha, graph.adjacency, workers, pool);

    for (auto& list : graph.adjacency) {
        // Finished lists are in id order, so a neighbour's position says nothing about its
        // distance.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        if (list.size() > params.max_degree) list.resize(params.max_degree);
        list.shrink_to_fit();
    }
    return graph;
}

}  // namespace vamana_detail

std::expected<void, VamanaError> VamanaParams::validate(const VamanaParams& params) {
    if (params.dimensions == 0) return std::unexpected(VamanaError::invalid_config("dimensions must be > 0"));
    if (params.max_degree == 0) return std::unexpected(VamanaError::invalid_config("max_degree must be > 0"));
    if (params.search_list_size == 0) {
        return std::unexpected(VamanaError::invalid_config("search_list_size must be > 0"));
    }
    // run_pass asks each search for max_degree results, so the search list needs room for that
    // many.
    if (params.search_list_size < params.max_degree) {
        return std::unexpected(
            VamanaError::invalid_config("search_list_size (" + std::to_string(params.search_list_size) +
                                        ") must be >= max_degree (" + std::to_string(params.max_degree) + ")"));
    }
    // Checked ahead of the range because NaN < 1.0 is false and would pass the next test.
    if (!std::isfinite(params.alpha)) return std::unexpected(VamanaError::invalid_config("alpha must be finite"));
    // robust_prune_into relies on this: leaving distances beyond its bound unfinished is valid
    // only with alpha >= 1.
    if (params.alpha < 1.0) return std::unexpected(VamanaError::invalid_config("alpha must be >= 1.0"));
    return {};
}

// Stops at the first value that is not finite. The reported index is a position in the flat array,
// not a row: index 7 with 4 dimensions is row 1, coordinate 3.
std::expected<void, VamanaError> check_finite(std::span<const float> values, std::string_view context) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        if (std::isfinite(v)) continue;
        const char* shown = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
        return std::unexpected(
            VamanaError::NonFinite{std::string(context), "index " + std::to_string(i) + ": " + shown});
    }
    return {};
}

// Both spans must have the same length: l2 takes a single length and would read past a shorter b.
// A mismatch ends the process instead of returning an error.
float squared_l2(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        std::fputs("squared_l2: vectors of different lengths\n", stderr);
        std::abort();
    }
    return vamana_detail::l2(a.data(), b.data(), a.size());
}

std::vector<std::uint32_t> robust_prune(std::span<const float> vectors, std::size_t dimensions, std::uint32_t node,
                                        std::span<const std::uint32_t> candidates, double alpha,
                                        std::size_t max_degree) {
    vamana_detail::SearchScratch scratch;
    std::vector<std::uint32_t> out;
    // Passing the node as its own twin means no neighbour is chosen up front; an identical vector
    // competes as a candidate at distance 0.
    vamana_detail::robust_prune_into(vectors, dimensions, node, node, candidates, alpha, max_degree, scratch, out);
    return out;
}

std::expected<VamanaGraph, VamanaError> build_graph(std::span<const float> vectors, const VamanaParams& params) {
    return vamana_detail::build_graph_with_threads(vectors, params, 0);
}

VamanaIndex::VamanaIndex(std::vector<float> vectors, VamanaGraph graph, VamanaParams params, std::size_t num_vectors)
    : vectors_(std::move(vectors)),
      graph_(std::move(graph)),
      params_(params),
      num_vectors_(num_vectors),
      dimensions_(params.dimensions) {
    // Reads the members because the vectors and graph parameters have been moved from by now.
    auto entries = vamana_detail::entry_nodes(vectors_, dimensions_, num_vectors_, graph_.medoid);
    entry_ids_ = std::move(entries.ids);
    entry_rows_ = std::move(entries.rows);
}

// Shape, finiteness and count are checked in that order, and the first failure decides the error.
// The index stores its own copy of the vectors, so the caller's span is needed only during the
// call.
std::expected<VamanaIndex, VamanaError> VamanaIndex::build(std::span<const float> vectors, const VamanaParams& params) {
    if (auto ok = vamana_detail::check_shape(vectors, params); !ok) return std::unexpected(ok.error());
    if (auto ok = check_finite(vectors, "build vectors"); !ok) return std::unexpected(ok.error());
    const std::size_t n = vectors.size() / params.dimensions;
    if (auto ok = vamana_detail::check_count(n); !ok) return std::unexpected(ok.error());
    auto graph = build_graph(vectors, params);
    if (!graph) return std::unexpected(graph.error());
    return VamanaIndex(std::vector<float>(vectors.begin(), vectors.end()), std::move(*graph), params, n);
}

}  // namespace vantu
