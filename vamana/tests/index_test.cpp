/*
 * Tests building and searching a neighbour graph over float vectors, from error texts and
 * parameter checks through whole builds to the primitives for distance, pruning and visit marking.
 * Small cases pin exact ids, lists and messages that can be worked out by hand; larger ones use
 * generated rows and compare the search with an exhaustive scan by squared distance. Vectors are
 * flat arrays, row after row, so row v starts at v * dims. Builds with different thread counts
 * must give equal graphs, which lets one test pin a digest of the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "detail.hpp"
#include "test_vectors.hpp"
#include "vantu/vamana/index.hpp"

namespace vantu {
namespace {

using vamana_test::clustered_vectors;
using vamana_test::random_vectors;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

VamanaParams params(std::size_t dims, std::size_t r = 8, std::size_t l = 16, double alpha = 1.2) {
    return {dims, r, l, alpha};
}

// Returns the error text, or "built" on success, so a build that should have been refused fails
// the string comparison with a readable message instead of reading an absent error.
std::string build_error(const std::vector<float>& vectors, const VamanaParams& p) {
    auto built = VamanaIndex::build(vectors, p);
    return built ? std::string("built") : built.error().to_string();
}

// Checks the shape rules of a finished graph: medoid in range, lists within the degree bound,
// ascending, free of duplicates and self-loops, and with targets that exist. The duplicate check
// looks only at neighbouring entries, so it relies on the list being sorted. A failed ASSERT here
// leaves this helper, not the calling test.
void expect_tidy(const VamanaGraph& graph, std::size_t max_degree) {
    ASSERT_LT(graph.medoid, graph.adjacency.size());
    for (std::size_t v = 0; v < graph.adjacency.size(); ++v) {
        const auto& list = graph.adjacency[v];
        EXPECT_LE(list.size(), max_degree) << v;
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << v;
        EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << v;
        EXPECT_EQ(std::count(list.begin(), list.end(), v), 0) << v;
        for (auto t : list) EXPECT_LT(t, graph.adjacency.size());
    }
}

// Share of the exact k nearest that a search finds: a hit is a result no
// farther than the k-th exact distance, so ties at that distance count.
double recall_at(const VamanaIndex& index, std::span<const float> vectors, std::span<const float> queries,
                 std::size_t k, std::size_t list_size) {
    const std::size_t dims = index.dimensions(), n = vectors.size() / dims, count = queries.size() / dims;
    std::size_t hits = 0;
    std::vector<float> exact(n);
    for (std::size_t q = 0; q < count; ++q) {
        const auto query = queries.subspan(q * dims, dims);
        // Refills the whole array for each query, since nth_element below reorders it and the
        // distances no longer line up with row numbers.
        for (std::size_t v = 0; v < n; ++v) exact[v] = squared_l2(query, vectors.subspan(v * dims, dims));
        // Puts the k-th smallest distance at index k - 1 without a full sort. This needs k between
        // 1 and n.
        std::nth_element(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(k - 1), exact.end());
        const auto found = index.search(query, k, list_size);
        EXPECT_TRUE(found);
        // A failed search adds no hits while its k places stay in the divisor, so it lowers the
        // recall as well as failing the expectation.
        if (!found) continue;
        // Compared without tolerance: a search that summed its distances in another order than
        // squared_l2 could lose a tie to rounding.
        for (const auto& hit : *found) hits += hit.distance <= exact[k - 1];
    }
    return static_cast<double>(hits) / static_cast<double>(count * k);
}

// Nodes reachable from the entry nodes along the out-edges.
std::size_t reachable_count(const VamanaIndex& index) {
    const auto& adjacency = index.graph().adjacency;
    std::vector<char> seen(adjacency.size(), 0);
    std::vector<std::uint32_t> stack;
    for (auto e : index.entry_points()) {
        // Nodes are marked when pushed, not when popped, so a repeated entry point or a node with
        // several incoming edges is counted once.
        if (!seen[e]) stack.push_back(e), seen[e] = 1;
    }
    // The entry nodes are already on the stack and counted here; the walk adds one for each node
    // it discovers after them.
    std::size_t count = stack.size();
    while (!stack.empty()) {
        const auto v = stack.back();
        stack.pop_back();
        for (auto u : adjacency[v]) {
            if (!seen[u]) stack.push_back(u), seen[u] = 1, ++count;
        }
    }
    return count;
}

// Rows of `per_cluster + held_out` per group: the first go into the index,
// the rest are queries.
struct HeldOut {
    // Both arrays are flat and share one row width, which the caller has to remember because it is
    // not stored.
    std::vector<float> base;
    std::vector<float> queries;
};
HeldOut split_clusters(std::size_t clusters, std::size_t per_cluster, std::size_t held_out, std::size_t dims,
                       float spread) {
    const auto all = clustered_vectors(clusters, per_cluster + held_out, dims, spread);
    HeldOut out;
    for (std::size_t r = 0; r < clusters * (per_cluster + held_out); ++r) {
        // The row's place within its group decides where it goes, which relies on the generator
        // emitting whole groups in sequence. With 50 kept and 2 held out, rows 0 to 49 go to the
        // base, 50 and 51 to the queries, and row 52 opens the next group.
        auto& to = r % (per_cluster + held_out) < per_cluster ? out.base : out.queries;
        to.insert(to.end(), all.begin() + static_cast<std::ptrdiff_t>(r * dims),
                  all.begin() + static_cast<std::ptrdiff_t>((r + 1) * dims));
    }
    return out;
}

TEST(VamanaError, DisplayTexts) {
    const std::pair<VamanaError, const char*> cases[] = {
        {VamanaError::DimensionMismatch{4, 2}, "dimension mismatch: expected 4, got 2"},
        {VamanaError::EmptyInput{}, "input vectors must not be empty"},
        {VamanaError::invalid_config("alpha must be finite"), "invalid config: alpha must be finite"},
        {VamanaError::invalid_index_file("self-loop at node 5"), "invalid index file: self-loop at node 5"},
        {VamanaError::TooManyVectors{4294967296}, "too many vectors for u32 node IDs: 4294967296"},
        {VamanaError::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
         "io error: No such file or directory"},
        {VamanaError::NonFinite{"build vectors", "index 7: NaN"}, "non-finite float in build vectors: index 7: NaN"},
    };
    // These texts are compared in full, so a change of wording or punctuation in any message has
    // to be repeated here.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// The rows break more than one rule where they can, so the expected text shows which check runs
// first. In {4, 64, 0, 0.5} the list size is zero, below the degree, and alpha is too small, yet
// only the zero is reported.
TEST(VamanaParams, ValidationInOrder) {
    const std::pair<VamanaParams, const char*> cases[] = {
        {{0, 0, 0, std::nan("")}, "invalid config: dimensions must be > 0"},
        {{4, 0, 0, 0.5}, "invalid config: max_degree must be > 0"},
        {{4, 64, 0, 0.5}, "invalid config: search_list_size must be > 0"},
        {{4, 64, 63, 1.2}, "invalid config: search_list_size (63) must be >= max_degree (64)"},
        {{4, 64, 64, std::nan("")}, "invalid config: alpha must be finite"},
        {{4, 64, 128, -std::numeric_limits<double>::infinity()}, "invalid config: alpha must be finite"},
        {{4, 64, 128, 0.9}, "invalid config: alpha must be >= 1.0"},
    };
    for (const auto& [p, text] : cases) {
        auto valid = VamanaParams::validate(p);
        ASSERT_FALSE(valid) << text;
        EXPECT_EQ(valid.error().to_string(), text);
    }
    EXPECT_TRUE(VamanaParams::validate({384, 64, 128, 1.2}));
    // The lowest accepted values: a list size equal to the degree and an alpha of exactly 1 both
    // pass.
    EXPECT_TRUE(VamanaParams::validate({1, 1, 1, 1.0}));
}

TEST(VamanaBuild, RefusesBadInputInOrder) {
    // Ten floats at 4 per row leave 10 % 4 = 2 over, and that remainder is the "got" value in the
    // errors below.
    std::vector<float> ten(10, 0.5f);
    // The input has a bad shape too, so this shows that parameters are checked before the vectors.
    EXPECT_EQ(build_error(ten, params(4, 64, 63)), "invalid config: search_list_size (63) must be >= max_degree (64)");
    EXPECT_EQ(build_error({}, params(4)), "input vectors must not be empty");
    EXPECT_EQ(build_error(ten, params(4)), "dimension mismatch: expected 4, got 2");
    ten[7] = nan;
    EXPECT_EQ(build_error(ten, params(4)), "dimension mismatch: expected 4, got 2");
    // Ten floats make two whole rows of five, so the shape check passes and the scan gets to
    // report the NaN. At 4 per row, above, the shape error hid it.
    EXPECT_EQ(build_error(ten, params(5)), "non-finite float in build vectors: index 7: NaN");
    ten[7] = 0.0f;
    ten[3] = -inf;
    ten[9] = inf;
    // Indices 3 and 9 are both infinite; the lower one is reported, counted in floats and not in
    // rows.
    EXPECT_EQ(build_error(ten, params(2)), "non-finite float in build vectors: index 3: -inf");
    ten[3] = 0.0f;
    EXPECT_EQ(build_error(ten, params(2)), "non-finite float in build vectors: index 9: inf");

    // The graph builder repeats the shape checks but not the float scan.
    auto graph = build_graph(std::vector<float>(10, 0.5f), params(4));
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error(), (VamanaError::DimensionMismatch{4, 2}));
    EXPECT_EQ(build_graph({}, params(4)).error(), VamanaError::EmptyInput{});
}

TEST(VamanaBuild, SmallSets) {
    // One vector: one empty list, medoid 0.
    auto one = VamanaIndex::build(std::vector<float>{1, 2, 3}, params(3));
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(one->num_vectors(), 1u);
    EXPECT_EQ(one->graph().medoid, 0u);
    ASSERT_EQ(one->graph().adjacency.size(), 1u);
    EXPECT_TRUE(one->graph().adjacency[0].empty());

    // Few enough nodes that every other node starts as a neighbour: the
    // search reaches every node and the distinct points all stay linked.
    const auto vectors = random_vectors(9, 4);
    // Nine nodes and a degree bound of 8: each list has room for all the other nodes.
    auto small = VamanaIndex::build(vectors, params(4, 8, 8, 1.0));
    ASSERT_TRUE(small);
    expect_tidy(small->graph(), 8);
    // Asks for 20 results out of nine nodes, which returns all nine and is no error. The query is
    // row 0 itself, so id 0 comes first at distance 0.
    auto all = small->search(std::span(vectors).subspan(0, 4), 20);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 9u);
    EXPECT_EQ((*all)[0], (VamanaNeighbor{0, 0.0f}));
}

TEST(VamanaBuild, MedoidIsTheNodeNearestTheMean) {
    // Points on a line: the mean is 0.4, nearest node is the one at 0.5 (id 3)
    // against 0.25 (id 2): distances 0.01 and 0.0225.
    std::vector<float> line = {-1.0f, 0.0f, 0.25f, 0.5f, 2.25f};
    auto built = VamanaIndex::build(line, params(1, 2, 2));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->graph().medoid, 3u);

    // Equal distances to the mean: the smaller id wins.
    auto tie = VamanaIndex::build(std::vector<float>{1.0f, -1.0f}, params(1, 1, 1));
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->graph().medoid, 0u);
}

TEST(VamanaBuild, SameGraphForEveryRunAndThreadCount) {
    // Three batches of searches, so the batch views and incoming merges matter.
    const auto vectors = random_vectors(2500, 12, 7);
    const VamanaParams p = params(12, 10, 20, 1.2);
    // The single-threaded build is the reference that the other thread counts are compared with.
    auto one = vamana_detail::build_graph_with_threads(vectors, p, 1);
    ASSERT_TRUE(one);
    expect_tidy(*one, 10);
    for (std::size_t threads : {2, 3, 8}) {
        auto many = vamana_detail::build_graph_with_threads(vectors, p, threads);
        ASSERT_TRUE(many);
        EXPECT_EQ(many->medoid, one->medoid) << threads;
        EXPECT_TRUE(many->adjacency == one->adjacency) << threads << " threads";
    }
    // The public build, which chooses its own number of threads, has to produce this same graph.
    auto again = VamanaIndex::build(vectors, p);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->graph() == *one);
    // Any change to the draws or the order of operations shows here.
    std::uint64_t digest = 1469598103934665603ull;
    for (const auto& list : one->adjacency) {
        // Each id is mixed in by XOR and a multiplication that wraps modulo 2^64, so the digest
        // depends on the order of ids as well as their values.
        for (auto id : list) digest = (digest ^ id) * 1099511628211ull;
        // Closes each list with a value that cannot be a node id here, since ids stay below 2500.
        // Without it the lists {1}, {2} and {1, 2}, {} would give the same digest.
        digest = (digest ^ 0xffffffffu) * 1099511628211ull;
    }
    // The medoid and the digest belong to this exact input and these parameters. Changing the row
    // count, width, seed or any parameter above calls for new values.
    EXPECT_EQ(one->medoid, 1169u);
    EXPECT_EQ(digest, 15783821803306705376ull);
}

TEST(VamanaSearch, RecallAgainstExactSearch) {
    const std::size_t n = 2000, dims = 16, k = 10;
    const auto vectors = random_vectors(n, dims, 3);
    auto index = VamanaIndex::build(vectors, params(dims, 16, 40, 1.2));
    ASSERT_TRUE(index);
    expect_tidy(index->graph(), 16);
    const auto queries = random_vectors(50, dims, 11);
    std::size_t hits = 0;
    for (std::size_t q = 0; q < 50; ++q) {
        const std::span<const float> query(queries.data() + q * dims, dims);
        std::vector<VamanaNeighbor> exact(n);
        for (std::uint32_t v = 0; v < n; ++v) {
            exact[v] = {v, squared_l2(query, std::span(vectors).subspan(v * dims, dims))};
        }
        // Sorts with the comparator the search results are checked against, so both sides order
        // equal distances alike.
        std::sort(exact.begin(), exact.end(), vamana_detail::nearer);
        auto found = index->search(query, k);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), k);
        EXPECT_TRUE(std::is_sorted(found->begin(), found->end(), vamana_detail::nearer));
        std::set<std::uint32_t> truth;
        for (std::size_t i = 0; i < k; ++i) truth.insert(exact[i].id);
        // Counts by id, which is stricter than recall_at: a result that ties with the tenth
        // distance but has another id is a miss.
        for (const auto& hit : *found) hits += truth.count(hit.id);
    }
    // 50 queries with 10 results each make 500 places, so at least 450 of them must hold a true
    // neighbour.
    EXPECT_GE(static_cast<double>(hits) / (50.0 * k), 0.9);
}

TEST(VamanaSearch, ConcurrentSearchesAgreeWithSequentialOnes) {
    const std::size_t dims = 8;
    const auto vectors = random_vectors(800, dims, 21);
    auto index = VamanaIndex::build(vectors, params(dims, 8, 16));
    ASSERT_TRUE(index);
    const auto queries = random_vectors(64, dims, 22);
    // Sized before the threads start, so no push can move the elements while they are written.
    std::vector<std::vector<VamanaNeighbor>> expected(64), got(64);
    for (std::size_t q = 0; q < 64; ++q)
        expected[q] = index->search(std::span(queries).subspan(q * dims, dims), 5).value();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes queries t, t + 4, t + 8 and so on. No two threads write the same slot
            // of got, which is why no lock is needed; the index is shared and only searched.
            for (std::size_t q = t; q < 64; q += 4)
                got[q] = index->search(std::span(queries).subspan(q * dims, dims), 5).value();
        });
    }
    // The joins must come before the comparison, which reads what the threads wrote.
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, expected);
}

TEST(VamanaSearch, QueryChecksAndOrdering) {
    // Node 1 and node 2 lie at the same distance from the query.
    const std::vector<float> vectors = {0, 0, 1, 0, -1, 0, 5, 5};
    auto index = VamanaIndex::build(vectors, params(2, 2, 4));
    ASSERT_TRUE(index);

    // Wrong in length, NaN inside, and searched with k = 0: the length is checked first.
    const std::vector<float> wrong = {nan, 0, 0};
    EXPECT_EQ(index->search(wrong, 0).error().to_string(), "dimension mismatch: expected 2, got 3");
    // With the right length, k = 0 returns an empty result before the query's floats are looked
    // at, so the NaN goes unreported.
    auto none = index->search(std::vector<float>{nan, 0}, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(index->search(std::vector<float>{nan, 0}, 3).error().to_string(),
              "non-finite float in search query: index 0: NaN");
    EXPECT_EQ(index->search(std::vector<float>{0, inf}, 3).error().to_string(),
              "non-finite float in search query: index 1: inf");

    // Squared distances from (0, 1) are 1, 2, 2 and 25 + 16 = 41. Nodes 1 and 2 tie and come in id
    // order, and k = 10 yields just the four nodes there are.
    auto found = index->search(std::vector<float>{0, 1}, 10);
    ASSERT_TRUE(found);
    const std::vector<VamanaNeighbor> expected = {{0, 1.0f}, {1, 2.0f}, {2, 2.0f}, {3, 41.0f}};
    EXPECT_EQ(*found, expected);
}

TEST(VamanaSearch, SearchGraphChecks) {
    const std::vector<float> vectors = {0, 0, 1, 0, 2, 0};
    // The second argument is the medoid, so searches of this graph enter at node 1.
    auto graph = VamanaGraph::create(3, 1);
    ASSERT_TRUE(graph);
    // A path 0 - 1 - 2 with edges in both directions, over points at x = 0, 1 and 2.
    graph->adjacency = {{1}, {0, 2}, {1}};
    VisitedStamps visited(3);
    const std::vector<float> query = {2, 0};
    const auto error = [&](std::span<const float> vecs, std::span<const float> q, std::size_t k, std::size_t l) {
        auto r = search_graph(*graph, vecs, 2, q, k, l, visited);
        return r ? std::string("found") : r.error().to_string();
    };
    // Each call up to the last leaves later arguments wrong as well, with k and the list size at
    // 0, so the texts pin the order: query length, whole rows, row count, k, list size.
    EXPECT_EQ(error(vectors, std::vector<float>{1}, 0, 0), "dimension mismatch: expected 2, got 1");
    // Five floats at two per row leave one over, so "got 1" is the remainder here and the query's
    // length in the line above.
    EXPECT_EQ(error(std::span(vectors).subspan(0, 5), query, 0, 0), "dimension mismatch: expected 2, got 1");
    EXPECT_EQ(error(std::span(vectors).subspan(0, 4), query, 0, 0),
              "invalid index file: vectors has 2 rows but graph has 3 nodes");
    // Unlike VamanaIndex::search, which answers k = 0 with an empty result, this lower-level call
    // treats it as an error.
    EXPECT_EQ(error(vectors, query, 0, 0), "invalid config: k must be > 0");
    EXPECT_EQ(error(vectors, query, 1, 0), "invalid config: search_list_size must be > 0");

    auto found = search_graph(*graph, vectors, 2, query, 2, 1, visited);
    ASSERT_TRUE(found);
    // From node 1 the search expands 1, then 2 (the nearest), then 0: the
    // list bound is max(k, L) = 2, so node 0 falls off after 2's expansion.
    EXPECT_EQ(found->nearest, (std::vector<VamanaNeighbor>{{2, 0.0f}, {1, 1.0f}}));
    // The expanded nodes stand in the order they were visited, not by distance: the entry node 1
    // comes first although node 2 is nearer. Node 0, at squared distance 4, ranks third for a list
    // of two places.
    EXPECT_EQ(found->expanded, (std::vector<VamanaNeighbor>{{1, 1.0f}, {2, 0.0f}}));
}

TEST(VamanaGraph, CreateChecks) {
    // Medoid 0 is out of range for zero nodes as well, but the empty input is what gets reported.
    EXPECT_EQ(VamanaGraph::create(0, 0).error().to_string(), "input vectors must not be empty");
    // Valid medoids run from 0 to 2 here, so 3 is the first one refused.
    EXPECT_EQ(VamanaGraph::create(3, 3).error().to_string(), "invalid index file: medoid 3 out of range for 3 nodes");
    auto graph = VamanaGraph::create(3, 2);
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->adjacency, std::vector<std::vector<std::uint32_t>>(3));
    EXPECT_EQ(graph->medoid, 2u);
}

TEST(VamanaPrimitives, DistanceAdditionOrder) {
    // Eight running sums over full chunks, summed left to right, then the tail.
    std::vector<float> a(19), b(19, 0.0f);
    // Mixes values near 10000 with values below 2, because float addition rounds differently in
    // another order. With values of similar size a changed order might go unnoticed.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * static_cast<float>(i + 1) + 1e4f * (i % 3 == 0);
    float sums[8] = {};
    // The 19 floats make two full chunks of eight and a tail of three, at indices 16 to 18.
    for (std::size_t c = 0; c + 8 <= a.size(); c += 8) {
        for (std::size_t j = 0; j < 8; ++j) sums[j] += (a[c + j] - b[c + j]) * (a[c + j] - b[c + j]);
    }
    float total = sums[0];
    for (std::size_t j = 1; j < 8; ++j) total += sums[j];
    for (std::size_t i = 16; i < a.size(); ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
    // Exact equality is intended: the result must match this order of additions to the last bit,
    // so fusing or regrouping operations inside squared_l2 would fail here.
    EXPECT_EQ(squared_l2(a, b), total);
    // Swapping the arguments only flips the sign of each difference, and the squares stay
    // identical.
    EXPECT_EQ(squared_l2(b, a), total);
    EXPECT_EQ(squared_l2(std::vector<float>{}, std::vector<float>{}), 0.0f);
    // Fewer than eight values, so the tail alone gives 1 + 4 + 4 = 9.
    EXPECT_EQ(squared_l2(std::vector<float>{1, 2, 3}, std::vector<float>{0, 0, 5}), 9.0f);
}

TEST(VamanaPrimitives, CheckFinite) {
    // 3e38 is close to the largest float but still finite, so size alone is no reason to refuse a
    // value.
    EXPECT_TRUE(check_finite(std::vector<float>{0, -1, 3e38f}, "x"));
    EXPECT_TRUE(check_finite({}, "x"));
    // The scan stops at the first bad value, the -inf at index 1, and the caller's label is
    // carried into the error.
    EXPECT_EQ(check_finite(std::vector<float>{1, -inf, nan}, "snapshot vectors").error(),
              (VamanaError::NonFinite{"snapshot vectors", "index 1: -inf"}));
}

TEST(VamanaPrimitives, RobustPrune) {
    // Node 0 at the origin; 1 and 2 share a point; 3 lies beyond 1; 4 is off the other way.
    const std::vector<float> vectors = {0, 0, 1, 0, 1, 0, 2, 0.1f, -1.5f, 0};
    // Unsorted, with a repeat of 2 and the node itself, all of which pruning has to cope with.
    // Squared distances from node 0 are 1 to nodes 1 and 2, 2.25 to node 4 and 4.01 to node 3. At
    // alpha 1, node 3 is only 1.01 from node 1 and is covered, while node 4 is 6.25 from it and
    // stays.
    const std::vector<std::uint32_t> candidates = {4, 3, 2, 0, 1, 2};
    // 2 equals the already chosen 1 and is dropped; 3 is covered by 1.
    EXPECT_EQ(robust_prune(vectors, 2, 0, candidates, 1.0, 8), (std::vector<std::uint32_t>{1, 4}));
    // A larger alpha keeps 3 (4.01 < 1.44 * 1.01 fails), never the duplicate point.
    EXPECT_EQ(robust_prune(vectors, 2, 0, candidates, 2.0, 8), (std::vector<std::uint32_t>{1, 4, 3}));
    // The degree bound stops the walk.
    EXPECT_EQ(robust_prune(vectors, 2, 0, candidates, 2.0, 1), (std::vector<std::uint32_t>{1}));
    // With nothing but the node itself as a candidate, the result is empty.
    EXPECT_TRUE(robust_prune(vectors, 2, 0, std::vector<std::uint32_t>{0, 0}, 1.0, 8).empty());
}

TEST(VamanaPrimitives, GreedySearchStampsGrowAndWrap) {
    const std::vector<float> vectors = {0, 1, 2, 3};
    // A one-way chain 0 → 1 → 2 → 3, so a search can only move towards higher ids.
    const std::vector<std::vector<std::uint32_t>> adjacency = {{1}, {2}, {3}, {}};
    VisitedStamps visited;  // no stamps yet: marking grows the list
    // The next increment of this unsigned counter wraps to 0, yet the search has to end up at
    // generation 1, as checked below.
    visited.generation = std::numeric_limits<std::uint64_t>::max();
    // Enters at node 0 with k = 1 and a list of 4. The nearest node is at the far end of the
    // chain, so all four nodes are expanded although one result is returned.
    auto found = greedy_search(vectors, 1, adjacency, std::vector<float>{3}, 0, 1, 4, visited);
    EXPECT_EQ(visited.generation, 1u);
    EXPECT_EQ(visited.stamps.size(), 4u);
    EXPECT_EQ(found.nearest, (std::vector<VamanaNeighbor>{{3, 0.0f}}));
    EXPECT_EQ(found.expanded.size(), 4u);
    // Reuses the same stamps: marks left by the first search must not count as visited now, or
    // nodes 2 and 3 would be missing. Entering at node 2, the chain gives no way back to 0 and 1,
    // so two results come back for k = 4.
    auto again = greedy_search(vectors, 1, adjacency, std::vector<float>{0}, 2, 4, 4, visited);
    EXPECT_EQ(again.nearest, (std::vector<VamanaNeighbor>{{2, 4.0f}, {3, 9.0f}}));
    EXPECT_TRUE(greedy_search(vectors, 1, adjacency, std::vector<float>{0}, 2, 0, 4, visited).nearest.empty());
}

TEST(VamanaClustered, FindsTheNeighboursInsideDenseGroups) {
    struct Case {
        std::size_t clusters, per_cluster, dims;
        float spread;
        std::size_t max_degree, list_size;
    };
    const Case cases[] = {
        // Groups four times larger than the degree.
        {20, 250, 64, 0.05f, 64, 128},
        // A hundred tight groups larger than the degree, several of them
        // without an entry node: only edges leaving the groups lead there.
        {100, 50, 64, 0.005f, 16, 32},
    };
    for (const auto& c : cases) {
        // Holds out two rows per group as queries, which gives 40 queries in the first case and
        // 200 in the second; both index 5000 rows.
        const auto data = split_clusters(c.clusters, c.per_cluster, 2, c.dims, c.spread);
        auto index = VamanaIndex::build(data.base, {c.dims, c.max_degree, c.list_size, 1.2});
        ASSERT_TRUE(index);
        expect_tidy(index->graph(), c.max_degree);
        // Recall alone could hide a few stranded nodes, so every row must also be reachable from
        // the entry points.
        EXPECT_EQ(reachable_count(*index), c.clusters * c.per_cluster) << c.clusters;
        EXPECT_GE(recall_at(*index, data.base, data.queries, 10, c.list_size), 0.95) << c.clusters;
    }
}

TEST(VamanaClustered, IdenticalVectorsAreAllReachable) {
    const std::size_t dims = 16;
    auto vectors = random_vectors(1950, dims, 4);
    const auto copy = random_vectors(1, dims, 5);
    // Copy i lands at row 40 * i and stays there, because later copies are inserted further on.
    // The last goes in at row 1960, when 1999 rows exist, and the total becomes 1950 + 50 = 2000.
    for (std::size_t i = 0; i < 50; ++i) vectors.insert(vectors.begin() + i * 40 * dims, copy.begin(), copy.end());
    auto index = VamanaIndex::build(vectors, params(dims, 16, 32, 1.2));
    ASSERT_TRUE(index);
    expect_tidy(index->graph(), 16);
    // The 50 copies outnumber the degree bound of 16, so no copy can link to all the others and
    // they have to be reached through one another.
    EXPECT_EQ(reachable_count(*index), 2000u);

    // The copies' own query finds 50 of them at distance 0.
    auto found = index->search(copy, 50, 64);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 50u);
    // Results are ordered by distance, so a last distance of 0 means that all 50 are copies.
    EXPECT_EQ(found->back().distance, 0.0f);
    auto queries = random_vectors(40, dims, 6);
    queries.insert(queries.end(), copy.begin(), copy.end());
    EXPECT_GE(recall_at(*index, vectors, queries, 10, 32), 0.95);
}

TEST(VamanaClustered, SameGraphForEveryThreadCount) {
    // Three batches over groups larger than the degree, with copies.
    const std::size_t dims = 16;
    auto vectors = clustered_vectors(50, 50, dims, 0.02f, 9);
    for (std::size_t i = 0; i < 30; ++i) {
        // The targets are rows 1, 84, 167 and so on up to 2408, all below 2500. None of them is
        // row 7, so the source stays intact and 31 rows end up identical, more than the degree
        // bound of 12.
        const auto to = static_cast<std::ptrdiff_t>((i * 83 + 1) * dims);
        std::copy_n(vectors.begin() + 7 * dims, dims, vectors.begin() + to);
    }
    const VamanaParams p = params(dims, 12, 24, 1.2);
    auto one = vamana_detail::build_graph_with_threads(vectors, p, 1);
    ASSERT_TRUE(one);
    for (std::size_t threads : {2, 8}) {
        auto many = vamana_detail::build_graph_with_threads(vectors, p, threads);
        ASSERT_TRUE(many);
        EXPECT_TRUE(*many == *one) << threads << " threads";
    }
}

TEST(VamanaSearch, ListSizePerSearch) {
    const std::size_t dims = 16;
    const auto data = split_clusters(40, 50, 1, dims, 0.1f);
    auto index = VamanaIndex::build(data.base, params(dims, 12, 48, 1.2));
    ASSERT_TRUE(index);
    const auto query = std::span(data.queries).subspan(0, dims);
    // Leaving out the list size must mean the one given at build time, here 48.
    EXPECT_EQ(index->search(query, 5).value(), index->search(query, 5, 48).value());
    EXPECT_EQ(index->search(query, 5, 0).error().to_string(), "invalid config: search_list_size must be > 0");
    // k = 0 is answered before the list size is checked, so the zero that was refused in the line
    // above passes here.
    EXPECT_TRUE(index->search(query, 0, 0).value().empty());
    // A list below k still returns k results: the list holds max(k, L).
    EXPECT_EQ(index->search(query, 8, 1).value().size(), 8u);
    const double narrow = recall_at(*index, data.base, data.queries, 10, 10);
    const double wide = recall_at(*index, data.base, data.queries, 10, 200);
    EXPECT_GE(wide, narrow);
    // An exact comparison is fine because 1.0 is reached only when all 40 * 10 = 400 results are
    // hits, and 400 / 400 has no rounding.
    EXPECT_EQ(wide, 1.0);
}

TEST(VamanaPrimitives, PruneKeepsAnEdgeLeavingADenseGroup) {
    // Rows 0 … 9 are the corners of a regular simplex (every pair at squared
    // distance 2, none covering another); row 10 lies far away.
    const std::size_t dims = 12;
    std::vector<float> vectors(11 * dims, 0.0f);
    // Row v gets a single 1 on axis v, so two such rows differ by 1 on two axes. Row 10 uses axis
    // 11, which none of them touches, and is at squared distance 1 + 100 = 101 from each.
    for (std::size_t v = 0; v < 10; ++v) vectors[v * dims + v] = 1.0f;
    vectors[10 * dims + 11] = 10.0f;
    const std::vector<std::uint32_t> candidates = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Six places for the nearest, the last two for edges that leave the group.
    EXPECT_EQ(robust_prune(vectors, dims, 0, candidates, 1.2, 8),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 10, 7}));
    // Without a candidate beyond the group the places go to the next nearest.
    EXPECT_EQ(robust_prune(vectors, dims, 0, std::span(candidates).first(9), 1.2, 8),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Sixteen places for ten candidates: none has to give way, and the order is by distance and
    // then id.
    EXPECT_EQ(robust_prune(vectors, dims, 0, candidates, 1.2, 16), candidates);
}

TEST(VamanaPrimitives, PruneWithAnIdenticalTwin) {
    // Node 0 and node 1 share a point; 2 and 3 lie apart from it and from each other.
    const std::vector<float> vectors = {0, 0, 0, 0, 1, 0, 0, 1, 0, 0};
    const std::vector<std::uint32_t> candidates = {3, 2, 1};
    vamana_detail::SearchScratch scratch;
    std::vector<std::uint32_t> out;
    // The twin comes first and covers nothing but other copies, even at alpha 1.
    vamana_detail::robust_prune_into(vectors, 2, 0, 1, candidates, 1.0, 8, scratch, out);
    // Any candidate is as far from the twin as from node 0 itself, so an ordinary cover test would
    // let the twin push out nodes 2 and 3.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 3}));
    // The twin is kept even when the candidates lack it; other copies are not.
    vamana_detail::robust_prune_into(vectors, 2, 0, 1, std::vector<std::uint32_t>{4, 2}, 1.0, 8, scratch, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2}));

    // Each entry names the next row with the same value, and the last one points back to the
    // first. Rows 0, 3 and 5 hold 1 and form 0 → 3 → 5 → 0; the others form 1 → 2 → 4 → 6 → 7 → 1,
    // with -0.0 at row 2 counted as equal to 0.
    const auto rings = vamana_detail::twin_rings(std::vector<float>{1, 0, -0.0f, 1, 0, 1, 0, 0}, 1, 8);
    EXPECT_EQ(rings, (std::vector<std::uint32_t>{3, 2, 4, 5, 6, 0, 7, 1}));
}

TEST(VamanaPrimitives, BoundedDistancesAreExactOrBeyondTheBound) {
    // 390 is not a multiple of 8, so the sums have a tail of six as well as full chunks.
    const std::size_t dims = 390;
    const auto rows = random_vectors(9, dims, 12);
    const auto query = random_vectors(1, dims, 13);
    std::vector<const float*> pointers;
    for (std::size_t r = 0; r < 9; ++r) pointers.push_back(rows.data() + r * dims);
    std::vector<float> exact(9), bounded(9);
    vamana_detail::l2_many(query.data(), pointers.data(), 9, dims, exact.data());
    for (std::size_t r = 0; r < 9; ++r) EXPECT_EQ(exact[r], squared_l2(query, std::span(rows).subspan(r * dims, dims)));
    // Sorted as a copy, since exact must keep its row order for the comparisons below.
    std::vector<float> sorted = exact;
    std::sort(sorted.begin(), sorted.end());
    // From a bound no larger than any distance, through the smallest, middle and largest, to one
    // far above them all.
    for (const float bound : {0.0f, sorted[0], sorted[4], sorted[8], 1e9f}) {
        vamana_detail::l2_many_bounded(query.data(), pointers.data(), 9, dims, bound, bounded.data());
        for (std::size_t r = 0; r < 9; ++r) {
            // A result may differ from the exact distance only if both exceed the bound, and it
            // may never overshoot the exact one. With the bound at sorted[4], the five nearest
            // rows must therefore come back exact.
            if (bounded[r] != exact[r]) {
                EXPECT_GT(bounded[r], bound) << r;
                EXPECT_GT(exact[r], bound) << r;
                EXPECT_LE(bounded[r], exact[r]) << r;
            }
        }
    }
    // A low bound stops early: some results are only bounds.
    vamana_detail::l2_many_bounded(query.data(), pointers.data(), 9, dims, 0.0f, bounded.data());
    EXPECT_NE(bounded, exact);
}

}  // namespace
}  // namespace vantu
