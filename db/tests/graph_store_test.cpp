/*
 * Exercises a graph edge store through a fixture that runs each parameterised test against a file
 * database and a memory database. Tests build edges from one-byte ids, write them through the
 * store, then check the result through the store's own reads and, where the stored form matters,
 * with raw SQL on the same database. Raw SQL also plants what the store itself would not write,
 * such as unreadable column values. The fixture opens the store on namespace "g" before a test
 * body starts, and a second store on the same backend stands for another namespace. The helpers
 * record a failure and return an empty value on error, so an expected empty result still fails the
 * test if the call failed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "store_fixture.hpp"
#include "vantu/db/graph_store.hpp"

using namespace vantu;
using store_test::DbKind;
using store_test::TestDb;

namespace {

// A readable identifier: 00000000-0000-0000-0000-0000000000NN.
Uuid edge_uid(std::uint8_t n) {
    // Only the last byte is set, so this relies on a default Uuid being all zeros. The text form
    // is hexadecimal: edge_uid(20) ends in 14, which matters for the LIKE patterns used in raw
    // SQL.
    Uuid id;
    id.bytes[15] = n;
    return id;
}

// Builds a live edge in namespace "g", the one the fixture's store accepts; a test for another
// namespace must overwrite namespace_ before writing. Both timestamps get the same value, so a
// later difference between them comes from the store or from the test.
GraphEdge make_edge(std::uint8_t id, std::uint8_t source, std::uint8_t target, EdgeRelation relation,
                    double weight = 1.0, std::int64_t at = 1000) {
    GraphEdge e;
    e.namespace_ = "g";
    e.id = edge_uid(id);
    e.source_id = edge_uid(source);
    e.target_id = edge_uid(target);
    e.relation = relation;
    e.weight = weight;
    e.created_at = at;
    e.updated_at = at;
    return e;
}

// A set drops order and repeats, so this compares membership only; tests that care about order
// collect ids into a vector instead.
std::set<std::uint8_t> edge_ids(const std::vector<GraphEdge>& edges) {
    std::set<std::uint8_t> out;
    for (const auto& e : edges) out.insert(e.id.bytes[15]);
    return out;
}

// (node, depth) of each step, in report order.
std::vector<std::pair<int, std::uint64_t>> steps(const TraversalPath& path) {
    // The id byte is widened to int so that a failed comparison prints a number, not a character.
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const auto& s : path.nodes) out.emplace_back(s.id.bytes[15], s.depth);
    return out;
}

// GoogleTest constructs a new fixture object for each test, so rows written by one test are not
// carried to the next through these members.
class GraphStoreTest : public ::testing::TestWithParam<DbKind> {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so bodies can use store without
    // checking it for null.
    void SetUp() override {
        auto opened = SqliteGraphStore::open(db.backend, "g");
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store = *opened;
    }
    // ASSERT_TRUE returns from this helper only. After a failed write the calling test carries on
    // with the failure already recorded.
    void put(const GraphEdge& e) {
        auto r = store->upsert_edge(e);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    void put_all(const std::vector<GraphEdge>& edges) {
        for (const auto& e : edges) put(e);
    }
    // An empty result means that no live row has this id. A store error also comes back empty, but
    // the EXPECT has then marked the test as failed.
    std::optional<GraphEdge> get(std::uint8_t id) {
        auto r = store->get_edge(edge_uid(id));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : std::nullopt;
    }
    // With the default filter this counts the live edges of namespace "g". Soft-deleted rows are
    // left out, so tests that need to see those count with SQL.
    std::uint64_t count(const EdgeFilter& f = {}) {
        auto r = store->count_edges(f);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(0);
    }
    std::vector<TraversalPath> walk(TraversalRequest request) {
        auto r = store->traverse(request);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(std::vector<TraversalPath>{});
    }

    // Members are destroyed in reverse order, so the store goes before the database it was opened
    // on. Keep db declared first.
    TestDb db{GetParam()};
    std::shared_ptr<GraphStore> store;
};

// Writes the same id twice. The first write must come back equal in each compared field, and the
// second must replace the mutable fields while the creation time stays at 100.
TEST_P(GraphStoreTest, RoundTripAndRepeatedUpsertKeepsCreationTime) {
    GraphEdge e = make_edge(1, 2, 3, EdgeRelation::DependsOn, 0.75, 100);
    e.metadata = nlohmann::json::parse(R"({"z": 1, "a": [true, null]})");
    e.target_backend = "remote";
    put(e);
    EXPECT_EQ(get(1), e);
    // nlohmann::json keeps object keys sorted by default, so the input order z, a is stored as a,
    // z. The comparison pins the exact text, including the lack of spaces.
    EXPECT_EQ(db.scalar("SELECT metadata FROM graph_edges"), R"({"a":[true,null],"z":1})");
    EXPECT_EQ(db.scalar("SELECT source_id FROM graph_edges"), "00000000-0000-0000-0000-000000000002");

    GraphEdge again = e;
    again.created_at = 500;
    again.updated_at = 500;
    again.weight = 0.25;
    // An absent value must clear the stored one: an upsert overwrites metadata and does not keep
    // the old document.
    again.metadata.reset();
    put(again);
    auto stored = get(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->created_at, 100);
    EXPECT_EQ(stored->updated_at, 500);
    EXPECT_EQ(stored->weight, 0.25);
    EXPECT_FALSE(stored->metadata);
    EXPECT_EQ(count(), 1u);
}

// The natural key is source, target and relation within the namespace. When an unknown id arrives
// with a key that is already stored, the existing row takes the new values but keeps its own id
// and creation time.
TEST_P(GraphStoreTest, UpsertUnderNewIdUpdatesTheRowWithTheSameNaturalKey) {
    put(make_edge(1, 2, 3, EdgeRelation::PartOf, 0.5, 100));
    GraphEdge other = make_edge(9, 2, 3, EdgeRelation::PartOf, 0.9, 200);
    other.metadata = nlohmann::json{{"k", "v"}};
    put(other);
    // Id 9 was never stored: the write went into row 1, so a caller can't assume that the id it
    // passed is the id that can be looked up afterwards.
    EXPECT_FALSE(get(9));
    auto kept = get(1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->weight, 0.9);
    EXPECT_EQ(kept->metadata, other.metadata);
    EXPECT_EQ(kept->created_at, 100);
    EXPECT_EQ(count(), 1u);
}

// Normalising the endpoints before the key is compared is what makes both directions of a
// symmetric relation one row. Edge 8 to 4 is stored as 4 to 8, so a later 4 to 8 under id 2 meets
// the same key and updates row 1.
TEST_P(GraphStoreTest, SymmetricRelationsAreStoredSmallerIdFirst) {
    put(make_edge(1, 8, 4, EdgeRelation::CompetesWith));
    auto stored = get(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source_id, edge_uid(4));
    EXPECT_EQ(stored->target_id, edge_uid(8));
    // The other direction under another id lands on the same row.
    put(make_edge(2, 4, 8, EdgeRelation::CompetesWith, 0.3));
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(get(1)->weight, 0.3);

    put(make_edge(3, 8, 4, EdgeRelation::ComposedWith));
    EXPECT_EQ(get(3)->source_id, edge_uid(4));
    // Directed relations keep their direction, and each direction is its own row.
    put(make_edge(4, 8, 4, EdgeRelation::Contains));
    put(make_edge(5, 4, 8, EdgeRelation::Contains));
    EXPECT_EQ(get(4)->source_id, edge_uid(8));
    // One CompetesWith row, one ComposedWith row and two Contains rows. The relation is part of
    // the key, so the same pair of records can carry several edges.
    EXPECT_EQ(count(), 4u);
}

// Covers two ways a batch can fail, a refused input and a statement that the database rejects, and
// checks after each that no edge of the batch was kept.
TEST_P(GraphStoreTest, NamespaceMismatchIsRefusedAndBatchesAreAllOrNothing) {
    GraphEdge foreign = make_edge(1, 2, 3, EdgeRelation::Contains);
    foreign.namespace_ = "a";
    auto one = store->upsert_edge(foreign);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, StorageError::Kind::InvalidInput);
    EXPECT_EQ(one.error().to_string(),
              "invalid input for Graph during upsert_edge: edge namespace a does not match store namespace g");

    auto batch = store->upsert_edges(
        {make_edge(2, 2, 3, EdgeRelation::Contains), foreign, make_edge(3, 3, 4, EdgeRelation::Contains)});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().to_string(),
              "invalid input for Graph during upsert_edges: edge namespace a does not match store namespace g");
    EXPECT_EQ(count(), 0u);

    // A failing statement in the middle (id of row 10, natural key of row 11) keeps nothing.
    put(make_edge(10, 20, 21, EdgeRelation::Contains));
    put(make_edge(11, 30, 31, EdgeRelation::Contains));
    auto failed = store->upsert_edges(
        {make_edge(2, 2, 3, EdgeRelation::Contains), make_edge(10, 30, 31, EdgeRelation::Contains)});
    // Edge 2 is valid and comes first in the batch, so it would remain if the statements were not
    // undone together. The second edge has the id of row 10 but the key of row 11, which no single
    // row can satisfy.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StorageError::Kind::Driver);
    // Only the prefix is compared, because the rest of the message is the driver's own text.
    EXPECT_NE(failed.error().to_string().find("backend driver error in Graph during upsert_edges: "),
              std::string::npos);
    EXPECT_FALSE(get(2));
    EXPECT_EQ(get(10)->source_id, edge_uid(20));
    EXPECT_EQ(count(), 2u);

    auto empty = store->upsert_edges({});
    ASSERT_TRUE(empty);
    // An empty batch is a success with zero counts, not an error.
    EXPECT_EQ(*empty, (BatchWriteSummary{"", 0, 0, 0}));
    auto two =
        store->upsert_edges({make_edge(2, 2, 3, EdgeRelation::Contains), make_edge(3, 3, 4, EdgeRelation::Contains)});
    ASSERT_TRUE(two);
    // The two new rows join rows 10 and 11, which gives the four counted next.
    EXPECT_EQ(*two, (BatchWriteSummary{"", 2, 2, 0}));
    EXPECT_EQ(count(), 4u);
}

// The id matches row 1 while the key 4, 5, Contains belongs to row 2. Unlike an upsert under an
// unknown id, this one can't be folded into either row, so the unique constraint rejects it and
// both rows keep their values.
TEST_P(GraphStoreTest, UpsertMovingAnEdgeOntoAnotherRowsKeyFailsAndChangesNeither) {
    put(make_edge(1, 2, 3, EdgeRelation::Contains, 0.1));
    put(make_edge(2, 4, 5, EdgeRelation::Contains, 0.2));
    auto r = store->upsert_edge(make_edge(1, 4, 5, EdgeRelation::Contains, 0.9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Driver);
    EXPECT_NE(r.error().to_string().find("UNIQUE"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(get(1)->target_id, edge_uid(3));
    EXPECT_EQ(get(2)->weight, 0.2);
}

// A delete returns true only if it changed something. A second soft delete finds no live row and
// returns false, while a hard delete still finds the soft-deleted row and removes it.
TEST_P(GraphStoreTest, SoftAndHardDeleteAndRevival) {
    put(make_edge(1, 2, 3, EdgeRelation::Contains, 0.5, 100));
    EXPECT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Soft), true);
    EXPECT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Soft), false);
    EXPECT_FALSE(get(1));
    EXPECT_EQ(count(), 0u);
    // A soft delete stamps both columns with the same time. SQL is needed here because get no
    // longer returns the row.
    EXPECT_EQ(db.scalar("SELECT deleted_at = updated_at FROM graph_edges"), "1");

    // Any upsert of the same natural key revives it, keeping its id.
    put(make_edge(7, 2, 3, EdgeRelation::Contains, 0.6, 200));
    ASSERT_TRUE(get(1));
    // The upsert came in under id 7, yet row 1 is the one that is live again: a soft-deleted row
    // still holds its natural key.
    EXPECT_EQ(get(1)->weight, 0.6);

    EXPECT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Soft), true);
    EXPECT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Hard), true);
    EXPECT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Hard), false);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM graph_edges"), "0");

    // An edge given already deleted is stored deleted; upserting it again revives it.
    GraphEdge gone = make_edge(4, 5, 6, EdgeRelation::Contains);
    gone.deleted_at = 50;
    put(gone);
    EXPECT_FALSE(get(4));
    EXPECT_EQ(db.scalar("SELECT deleted_at FROM graph_edges WHERE id LIKE '%04'"), "50");
    // The same value with deleted_at = 50 is written again, and this time the row becomes live.
    // The given deletion time counts only when the row is first inserted; an upsert onto an
    // existing row clears it.
    put(gone);
    EXPECT_TRUE(get(4));
}

// Damages stored columns with raw SQL and checks that reads report a conversion error instead of
// returning a guessed or partial edge.
TEST_P(GraphStoreTest, StoredRowsAreDecodedStrictly) {
    put(make_edge(1, 2, 3, EdgeRelation::Contains, 0.5, 100));
    // Both changes must be tolerated: a weight written as an integer reads back as 1.0, and a
    // braced id still parses. The row is read through query_edges because a lookup by id would
    // miss the braced text.
    db.exec("UPDATE graph_edges SET weight = 1, id = '{00000000-0000-0000-0000-000000000001}'");
    // The braced form reads as the same id, but lookups bind the canonical text.
    auto page = store->query_edges({}, {}, {0, 10});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].id, edge_uid(1));
    EXPECT_EQ(page->items[0].weight, 1.0);

    // damage is the SET clause applied to a good row, and fragment is the text that must directly
    // follow the error prefix of get_edge.
    struct Case {
        const char* damage;
        const char* fragment;
    };
    for (const Case& c : std::vector<Case>{
             {"relation = 'likes'", "Conversion error from type Text at index: 4, unknown edge_relation: likes"},
             {"metadata = '{oops'", "Conversion error from type Text at index: 9"},
             {"created_at = 9223372036854775807", "Conversion error from type Integer at index: 6"},
             {"deleted_at = NULL, updated_at = -9223372036854775807", "Conversion error from type Integer at index: 7"},
             {"source_id = 'abc'", "Conversion error from type Text at index: 0"},
         }) {
        SCOPED_TRACE(c.damage);
        // Each case starts from an empty table and a fresh row, so the damage of one case can't
        // cause the error expected from the next.
        db.exec("DELETE FROM graph_edges");
        put(make_edge(1, 2, 3, EdgeRelation::Contains, 0.5, 100));
        db.exec(std::string("UPDATE graph_edges SET ") + c.damage);
        auto got = store->get_edge(edge_uid(1));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, StorageError::Kind::Driver);
        EXPECT_NE(
            got.error().to_string().find(std::string("backend driver error in Graph during get_edge: ") + c.fragment),
            std::string::npos)
            << got.error().to_string();
        // A single unreadable row fails the whole page; it is not skipped.
        auto listed = store->query_edges({}, {}, {0, 10});
        EXPECT_FALSE(listed);
    }
}

// Runs one small data set through the filters and then through sort orders and page windows. Edges
// 5 (deleted) and 6 (another namespace) are decoys that must not appear in a result.
TEST_P(GraphStoreTest, FiltersSortsAndPages) {
    put_all({make_edge(1, 10, 20, EdgeRelation::Contains, 0.5, 100),
             make_edge(2, 10, 21, EdgeRelation::PartOf, 0.25, 200),
             make_edge(3, 11, 20, EdgeRelation::DependsOn, 0.75, 300),
             make_edge(4, 11, 22, EdgeRelation::Contains, 0.5, 400)});
    put(make_edge(5, 12, 23, EdgeRelation::Contains, 0.5, 500));
    ASSERT_EQ(store->delete_edge(edge_uid(5), DeleteMode::Soft), true);
    GraphEdge foreign = make_edge(6, 10, 20, EdgeRelation::Enables, 0.5, 600);
    foreign.namespace_ = "other";
    // A second store on the same backend is needed because the fixture's store refuses an edge of
    // another namespace.
    auto other = SqliteGraphStore::open(db.backend, "other");
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->upsert_edge(foreign));

    struct Case {
        const char* name;
        EdgeFilter filter;
        std::set<std::uint8_t> expected;
    };
    // Values inside one list are alternatives, while different fields must all match. In the case
    // with targets and relations, target 20 matches edges 1 and 3 and Contains matches 1 and 4, so
    // only 1 is left. A created range includes its start and excludes its end: 200 to 400 keeps
    // 200 and 300 but not 400.
    std::vector<Case> cases = {
        {"nothing set: live edges of the namespace", {}, {1, 2, 3, 4}},
        {"ids", {.ids = {edge_uid(1), edge_uid(3), edge_uid(5), edge_uid(6)}}, {1, 3}},
        {"sources", {.source_ids = {edge_uid(11)}}, {3, 4}},
        {"targets and relations", {.target_ids = {edge_uid(20)}, .relations = {EdgeRelation::Contains}}, {1}},
        {"relation list", {.relations = {EdgeRelation::PartOf, EdgeRelation::DependsOn}}, {2, 3}},
        {"exact weight", {.min_weight = 0.5, .max_weight = 0.5}, {1, 4}},
        {"min weight inclusive", {.min_weight = 0.75}, {3}},
        {"start inclusive", {.created_range = TimeRange{200, std::nullopt}}, {2, 3, 4}},
        {"end exclusive", {.created_range = TimeRange{std::nullopt, 300}}, {1, 2}},
        {"window", {.created_range = TimeRange{200, 400}}, {2, 3}},
    };
    // Checks each filter three ways: the items, the page total and count_edges must agree, so a
    // condition applied in one query but not in another is noticed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = store->query_edges(c.filter, {}, {0, 100, true});
        ASSERT_TRUE(page) << page.error().to_string();
        EXPECT_EQ(edge_ids(page->items), c.expected);
        EXPECT_EQ(page->total, c.expected.size());
        EXPECT_EQ(count(c.filter), c.expected.size());
    }

    // The total is requested for each window and must stay 4, because it counts the matching edges
    // and not those on the page.
    auto order = [&](std::vector<EdgeSortKey> sort, PageRequest window) {
        window.with_total = true;
        auto page = store->query_edges({}, sort, window);
        EXPECT_TRUE(page);
        std::vector<int> ids;
        for (const auto& e : page->items) ids.push_back(e.id.bytes[15]);
        EXPECT_EQ(page->total, 4u);
        return ids;
    };
    // With no sort keys the newest edge comes first.
    EXPECT_EQ(order({}, {0, 10}), (std::vector<int>{4, 3, 2, 1}));
    // Weights are 0.5, 0.25, 0.75 and 0.5 for edges 1 to 4. Edge 3 leads, 1 and 4 tie and are
    // split by creation time (100 before 400), and 2 comes last.
    EXPECT_EQ(
        order({{EdgeSortField::Weight, SortDirection::Desc}, {EdgeSortField::CreatedAt, SortDirection::Asc}}, {0, 10}),
        (std::vector<int>{3, 1, 4, 2}));
    // The full order is 4, 1, 3, 2: the two Contains edges newest first, then DependsOn, then
    // PartOf. The window skips one and takes two, which leaves 1 and 3.
    EXPECT_EQ(
        order({{EdgeSortField::Relation, SortDirection::Asc}, {EdgeSortField::CreatedAt, SortDirection::Desc}}, {1, 2}),
        (std::vector<int>{1, 3}));
    EXPECT_EQ(order({}, {10, 10}), std::vector<int>{});
    // A limit of zero means no items; it does not mean unlimited.
    EXPECT_EQ(order({}, {0, 0}), std::vector<int>{});
}

// Looks at record 1 from both sides. It has two live outgoing edges to others, one incoming edge,
// a self-loop and a deleted outgoing edge that must not be reported.
TEST_P(GraphStoreTest, NeighborsFollowTheDirectionAndFilters) {
    put_all({make_edge(1, 1, 2, EdgeRelation::DependsOn, 0.5), make_edge(2, 3, 1, EdgeRelation::Contains, 0.1),
             make_edge(3, 1, 1, EdgeRelation::Annotates, 0.9), make_edge(4, 1, 4, EdgeRelation::DependsOn, 0.1)});
    put(make_edge(5, 1, 5, EdgeRelation::DependsOn, 0.9));
    ASSERT_EQ(store->delete_edge(edge_uid(5), DeleteMode::Soft), true);

    // Collects into a multiset so that the self-loop's two equal pairs stay visible with
    // Direction::Both, and so that the order of hits doesn't matter.
    auto hits = [&](NeighborQuery q) {
        auto r = store->neighbors(edge_uid(1), q);
        EXPECT_TRUE(r) << r.error().to_string();
        std::multiset<std::pair<int, int>> out;  // (node, edge)
        for (const auto& h : r.value_or(std::vector<NeighborHit>{})) out.emplace(h.id.bytes[15], h.edge_id.bytes[15]);
        return out;
    };
    using Set = std::multiset<std::pair<int, int>>;
    EXPECT_EQ(hits({Direction::Outgoing}), (Set{{2, 1}, {1, 3}, {4, 4}}));
    EXPECT_EQ(hits({Direction::Incoming}), (Set{{3, 2}, {1, 3}}));
    // The self-loop shows up once from each side.
    EXPECT_EQ(hits({Direction::Both}), (Set{{2, 1}, {1, 3}, {4, 4}, {3, 2}, {1, 3}}));
    // An empty relation list restricts nothing, the same as leaving it unset, so all five hits
    // come back.
    EXPECT_EQ(hits({Direction::Both, std::vector<EdgeRelation>{}}).size(), 5u);
    // Edges 1 and 4 are both DependsOn, but edge 4 weighs 0.1 and falls below the minimum of 0.2.
    EXPECT_EQ(hits({Direction::Both, std::vector<EdgeRelation>{EdgeRelation::DependsOn}, 0.2}), (Set{{2, 1}}));
    EXPECT_EQ(hits({Direction::Both, std::nullopt, std::nullopt, 4}).size(), 4u);

    // The minimum weight is inclusive: edge 1 weighs exactly 0.5 and is kept.
    auto full = store->neighbors(edge_uid(1), {Direction::Outgoing, std::vector{EdgeRelation::DependsOn}, 0.5});
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), 1u);
    EXPECT_EQ((*full)[0],
              (NeighborHit{edge_uid(2), edge_uid(1), EdgeRelation::DependsOn, 0.5, std::nullopt, std::nullopt}));

    // Makes the relation of edge 4 unreadable. A neighbour hit carries the relation, so this query
    // has to decode it and fails as a whole.
    db.exec("UPDATE graph_edges SET relation = 'likes' WHERE id LIKE '%04'");
    auto bad = store->neighbors(edge_uid(1), {Direction::Outgoing});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("during neighbors: Conversion error from type Text at index: 2"),
              std::string::npos)
        << bad.error().to_string();
}

// Given a list of records, edge_targets returns those that at least one live edge of the wanted
// relations points to.
TEST_P(GraphStoreTest, EdgeTargetsNameTheListedRecordsThatLiveEdgesPointTo) {
    // 2 is superseded twice, 3 only by a deleted edge, 4 by another relation, 1 points outwards only.
    put_all({make_edge(1, 1, 2, EdgeRelation::Supersedes), make_edge(2, 5, 2, EdgeRelation::Supersedes),
             make_edge(3, 1, 3, EdgeRelation::Supersedes), make_edge(4, 1, 4, EdgeRelation::DependsOn)});
    ASSERT_EQ(store->delete_edge(edge_uid(3), DeleteMode::Soft), true);
    // The multiset would show a repeated target, so the results below also prove that record 2 is
    // named once although two edges supersede it.
    auto targets = [&](std::vector<Uuid> ids, std::vector<EdgeRelation> relations) {
        auto r = store->edge_targets(ids, relations);
        EXPECT_TRUE(r) << r.error().to_string();
        std::multiset<int> out;
        for (const auto& id : r.value_or(std::vector<Uuid>{})) out.insert(id.bytes[15]);
        return out;
    };
    const std::vector<Uuid> all = {edge_uid(1), edge_uid(2), edge_uid(3), edge_uid(4), edge_uid(6)};
    EXPECT_EQ(targets(all, {EdgeRelation::Supersedes}), (std::multiset<int>{2}));
    EXPECT_EQ(targets(all, {EdgeRelation::Supersedes, EdgeRelation::DependsOn}), (std::multiset<int>{2, 4}));
    // No relations means any relation, whereas an empty id list, checked at the end, gives an
    // empty result.
    EXPECT_EQ(targets(all, {}), (std::multiset<int>{2, 4}));
    EXPECT_TRUE(targets({edge_uid(1), edge_uid(3)}, {EdgeRelation::Supersedes}).empty());
    EXPECT_TRUE(targets({}, {EdgeRelation::Supersedes}).empty());
}

// The walk is breadth first in effect: a record reachable by several paths is reported once, at
// the length of its shortest path. Each later block changes one part of the request and reuses the
// same graph until edges are altered at the end.
TEST_P(GraphStoreTest, TraverseReportsEachRecordOnceAtItsSmallestDepth) {
    // 1 -> 2 -> 4, 1 -> 3 -> 4 (diamond), 4 -> 1 (cycle back to the root), 4 -> 5, 5 -> 5 (self-loop).
    put_all({make_edge(1, 1, 2, EdgeRelation::Contains, 0.5), make_edge(2, 1, 3, EdgeRelation::Contains, 0.25),
             make_edge(3, 2, 4, EdgeRelation::Contains, 0.5), make_edge(4, 3, 4, EdgeRelation::Contains, 0.5),
             make_edge(5, 4, 1, EdgeRelation::Contains, 1.0), make_edge(6, 4, 5, EdgeRelation::DependsOn, 0.125),
             make_edge(7, 5, 5, EdgeRelation::Contains, 1.0)});
    using Steps = std::vector<std::pair<int, std::uint64_t>>;

    auto out = walk({.roots = {edge_uid(1)}, .max_depth = 10});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].root_id, edge_uid(1));
    auto got = steps(out[0]);
    // Records 2 and 3 share depth 1 and may come in either order, so only those two are sorted.
    // The rest is left alone so that the comparison still proves the steps are reported by
    // increasing depth. Record 1 is missing although 4 leads back to it, because the root is not a
    // step.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (Steps{{2, 1}, {3, 1}, {4, 2}, {5, 3}}));
    // 1 -> 2 -> 4 or 1 -> 3 -> 4 (1.0 or 0.75), then + 0.125 to 5.
    EXPECT_TRUE(out[0].total_weight == 1.125 || out[0].total_weight == 0.875) << out[0].total_weight;
    // The first step may have come by edge 1 or edge 2, so only the presence of an edge is
    // checked.
    EXPECT_FALSE(out[0].nodes[0].via_edge == std::nullopt);
    EXPECT_EQ(out[0].nodes.back().via_edge, edge_uid(6));

    // Depth bound, roots included, a root listed twice, a root reaching nothing.
    out = walk({.roots = {edge_uid(1), edge_uid(9), edge_uid(1)}, .max_depth = 1, .include_roots = true});
    // Results follow the order of the requested roots, and a root given twice gets two equal
    // results.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(steps(out[1]), (Steps{{9, 0}}));
    EXPECT_EQ(out[1].nodes[0].via_edge, std::nullopt);
    EXPECT_EQ(out[1].total_weight, 0.0);
    EXPECT_EQ(out[0], out[2]);
    EXPECT_EQ(out[0].nodes.size(), 3u);
    // The total is the weight of one path, not the sum of the edges followed: steps of 0.5 and
    // 0.25 give 0.5, not 0.75. The weights are sums of powers of two, so comparing doubles with ==
    // is exact here.
    EXPECT_EQ(out[0].total_weight, 0.5);
    // Without include_roots, a root that reaches nothing gets no entry at all, so the output can
    // be shorter than the list of roots and must be matched by root_id, not by position.
    EXPECT_TRUE(walk({.roots = {edge_uid(9)}, .max_depth = 3}).empty());
    out = walk({.roots = {edge_uid(1)}, .max_depth = 0, .include_roots = true});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(steps(out[0]), (Steps{{1, 0}}));
    EXPECT_TRUE(walk({.roots = {edge_uid(1)}, .max_depth = 0}).empty());
    EXPECT_TRUE(walk({.roots = {}, .max_depth = 3}).empty());

    // The limit counts reported records, not the root.
    out = walk({.roots = {edge_uid(1)}, .max_depth = 10, .limit = 3, .include_roots = true});
    ASSERT_EQ(out.size(), 1u);
    // Three reported records plus the root.
    EXPECT_EQ(out[0].nodes.size(), 4u);

    // Incoming from 5: 4, then 2 and 3, then 1; the self-loop is never followed.
    out = walk({.roots = {edge_uid(5)}, .direction = Direction::Incoming, .max_depth = 10});
    ASSERT_EQ(out.size(), 1u);
    got = steps(out[0]);
    // Sorts by depth first and id second, since 2 and 3 may again come in either order at depth 2.
    std::sort(got.begin(), got.end(),
              [](auto a, auto b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    EXPECT_EQ(got, (Steps{{4, 1}, {2, 2}, {3, 2}, {1, 3}}));

    // Relation and weight filters restrict the edges followed.
    out = walk({.roots = {edge_uid(5)},
                .direction = Direction::Both,
                .max_depth = 10,
                .relations = std::vector{EdgeRelation::DependsOn}});
    ASSERT_EQ(out.size(), 1u);
    // Edge 6 is the only DependsOn edge. It runs from 4 to 5 and is followed backwards here, which
    // Direction::Both allows.
    EXPECT_EQ(steps(out[0]), (Steps{{4, 1}}));
    out = walk({.roots = {edge_uid(1)}, .max_depth = 10, .min_weight = 0.5});
    ASSERT_EQ(out.size(), 1u);
    // Edge 2 (0.25) and edge 6 (0.125) fall below the minimum, so 3 and 5 are out of reach and
    // only 1 to 2 to 4 remains, with 0.5 + 0.5 = 1.0.
    EXPECT_EQ(steps(out[0]), (Steps{{2, 1}, {4, 2}}));
    EXPECT_EQ(out[0].total_weight, 1.0);

    // Deleted edges are not followed; a relation the parser refuses is not read.
    ASSERT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Soft), true);
    db.exec("UPDATE graph_edges SET relation = 'likes' WHERE id LIKE '%02'");
    // With edge 1 deleted, the only way out of record 1 is edge 2, whose relation is now
    // unreadable. The walk still follows it, unlike a neighbour query, which has to return the
    // relation.
    out = walk({.roots = {edge_uid(1)}, .max_depth = 1});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(steps(out[0]), (Steps{{3, 1}}));
    EXPECT_EQ(out[0].total_weight, 0.25);
}

// Guards against a walk that enumerates paths instead of records: such a walk would not finish in
// reasonable time here.
TEST_P(GraphStoreTest, TraverseStaysCheapOnDenseGraphs) {
    // A complete graph on 12 records has billions of simple paths; the walk
    // visits each record once.
    std::vector<GraphEdge> edges;
    // 12 * 11 = 132 ordered pairs, so the ids still fit in one byte. About 15 records is the limit
    // before id++ wraps and edges collide.
    std::uint8_t id = 1;
    for (std::uint8_t a = 1; a <= 12; ++a)
        for (std::uint8_t b = 1; b <= 12; ++b)
            if (a != b) edges.push_back(make_edge(id++, a, b, EdgeRelation::Contains, 0.5));
    ASSERT_TRUE(store->upsert_edges(edges));
    auto out = walk({.roots = {edge_uid(1)}, .direction = Direction::Both, .max_depth = 12});
    ASSERT_EQ(out.size(), 1u);
    // The other eleven records. Each is linked to the root by two edges, one in each direction,
    // and is still reported once, at depth 1.
    EXPECT_EQ(out[0].nodes.size(), 11u);
    for (const auto& s : out[0].nodes) EXPECT_EQ(s.depth, 1u);
    EXPECT_EQ(out[0].total_weight, 0.5);
}

// Puts an edge in namespace "other" and tries to reach it through the store of "g" by lookup,
// delete, neighbours and walk.
TEST_P(GraphStoreTest, OtherNamespacesAreInvisible) {
    auto other = SqliteGraphStore::open(db.backend, "other");
    ASSERT_TRUE(other);
    GraphEdge e = make_edge(1, 1, 2, EdgeRelation::Contains);
    e.namespace_ = "other";
    ASSERT_TRUE((*other)->upsert_edge(e));
    EXPECT_FALSE(get(1));
    EXPECT_EQ(store->delete_edge(edge_uid(1), DeleteMode::Hard), false);
    EXPECT_TRUE(store->neighbors(edge_uid(1), {Direction::Both})->empty());
    EXPECT_TRUE(walk({.roots = {edge_uid(1)}, .max_depth = 3}).empty());
    // The row is still there, so the hard delete through the other store removed nothing.
    EXPECT_TRUE((*other)->get_edge(edge_uid(1)).value());
}

// Compares three lookups on the same rows: by id and by natural key within the namespace, both
// including deleted rows, and live_edge_anywhere, which ignores the namespace but sees only live
// rows.
TEST_P(GraphStoreTest, RowLookupsByIdAndByNaturalKeySeeDeletedRowsOfTheNamespaceOnly) {
    // get_edge_row and find_edge_by_key stay in the namespace and see deleted
    // rows; live_edge_anywhere looks at the live rows of every namespace.
    put(make_edge(1, 2, 3, EdgeRelation::DependsOn));
    put(make_edge(4, 2, 5, EdgeRelation::DependsOn));
    ASSERT_TRUE(store->delete_edge(edge_uid(4), DeleteMode::Soft));
    GraphEdge elsewhere = make_edge(6, 7, 8, EdgeRelation::DependsOn);
    elsewhere.namespace_ = "other";
    // Inserts the foreign row directly, with ids in the canonical text that lookups bind. An id
    // written in another form would not be found.
    db.exec(
        "INSERT INTO graph_edges (namespace, id, source_id, target_id, relation, weight, created_at, updated_at) "
        "VALUES ('other', '" +
        format_uuid(elsewhere.id) + "', '" + format_uuid(edge_uid(7)) + "', '" + format_uuid(edge_uid(8)) +
        "', 'depends_on', 1.0, 1, 1)");

    // One row of the table below. Id 9 is never stored, so cases that use it describe a key with
    // no matching row; found is empty when the lookups inside the namespace must miss.
    struct Case {
        const char* name;
        std::uint8_t id, source, target;
        EdgeRelation relation;
        std::optional<std::uint8_t> found;  // the row both lookups find
        bool deleted = false;
        bool anywhere = false;
    };
    // The key 3, 2 is edge 1 reversed. DependsOn is directed, so it must not match, and neither
    // may the same endpoints under Contains.
    const Case cases[] = {
        {"live row", 1, 2, 3, EdgeRelation::DependsOn, 1, false, true},
        {"soft-deleted row", 4, 2, 5, EdgeRelation::DependsOn, 4, true, false},
        {"row of another namespace", 6, 7, 8, EdgeRelation::DependsOn, std::nullopt, false, true},
        {"no row", 9, 3, 2, EdgeRelation::DependsOn, std::nullopt},
        {"same endpoints, other relation", 9, 2, 3, EdgeRelation::Contains, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto by_id = store->get_edge_row(edge_uid(c.id));
        auto by_key = store->find_edge_by_key(edge_uid(c.source), edge_uid(c.target), c.relation);
        ASSERT_TRUE(by_id) << by_id.error().to_string();
        ASSERT_TRUE(by_key) << by_key.error().to_string();
        auto anywhere = store->live_edge_anywhere(edge_uid(c.id));
        ASSERT_TRUE(anywhere) << anywhere.error().to_string();
        EXPECT_EQ(*anywhere, c.anywhere);
        if (!c.found) {
            EXPECT_EQ(*by_key, std::nullopt);
            if (c.id != 9) {
                EXPECT_EQ(*by_id, std::nullopt);
            }
            continue;
        }
        ASSERT_TRUE(by_id->has_value());
        ASSERT_TRUE(by_key->has_value());
        // The whole edges are compared, so both lookups must decode the same row to the same
        // value, deletion time included.
        EXPECT_EQ(**by_id, **by_key);
        EXPECT_EQ((*by_id)->id, edge_uid(*c.found));
        EXPECT_EQ((*by_id)->deleted_at.has_value(), c.deleted);
    }
}

// update_edge_row finds its row by id alone and writes the given values, even on a soft-deleted
// row. It returns false for an unknown id and never normalises the endpoints, so that is up to the
// caller.
TEST_P(GraphStoreTest, UpdateEdgeRowRewritesTheRowWithItsIdAndNeverInserts) {
    GraphEdge e = make_edge(1, 2, 3, EdgeRelation::DependsOn, 0.5, 100);
    put(e);
    ASSERT_TRUE(store->delete_edge(edge_uid(1), DeleteMode::Soft));

    GraphEdge changed = e;
    // Source 5 is larger than target 4, an order that upsert_edge would swap for CompetesWith. The
    // equality check below proves that it is kept here.
    changed.source_id = edge_uid(5);
    changed.target_id = edge_uid(4);  // a symmetric relation is written as given
    changed.relation = EdgeRelation::CompetesWith;
    changed.weight = 0.25;
    changed.created_at = 999;  // not written
    changed.updated_at = 300;
    // Writing an empty deletion time revives the row that was soft-deleted above; get would not
    // return it otherwise.
    changed.deleted_at = std::nullopt;
    changed.metadata = nlohmann::json::parse(R"({"b": 2, "a": 1})");
    changed.target_backend = "remote";
    auto written = store->update_edge_row(changed);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE(*written);
    // The expected value goes back to the original creation time, because the 999 passed in must
    // have been ignored.
    changed.created_at = 100;
    EXPECT_EQ(get(1), changed);
    EXPECT_EQ(db.scalar("SELECT metadata FROM graph_edges"), R"({"a":1,"b":2})");

    // The reverse direction: the update now sets a deletion time and clears both optional fields.
    // The row is no longer live afterwards, so it is read with get_edge_row.
    changed.deleted_at = 400;
    changed.metadata.reset();
    changed.target_backend.reset();
    ASSERT_TRUE(store->update_edge_row(changed));
    auto row = store->get_edge_row(edge_uid(1));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, changed);

    // An unknown id is a success that reports false, and the row count shows that nothing was
    // inserted.
    auto missing = store->update_edge_row(make_edge(9, 2, 3, EdgeRelation::DependsOn));
    ASSERT_TRUE(missing) << missing.error().to_string();
    EXPECT_FALSE(*missing);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM graph_edges"), "1");

    GraphEdge foreign = changed;
    foreign.namespace_ = "other";
    auto refused = store->update_edge_row(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StorageError::Kind::InvalidInput);
}

// Retargeting an annotation can collide with one that the same source already has on the new
// target, since both would then share a natural key. The move must fold such a pair into one row,
// which is live if either of the two was live.
TEST_P(GraphStoreTest, MoveAnnotationsRetargetsOrFoldsOntoTheSameSourcesAnnotation) {
    // Edge 1 moves its annotations onto edge 2. Sources 10.. annotate edge 1;
    // some of them also annotate edge 2 already.
    struct Case {
        const char* name;
        bool moving_live;
        // Empty means that the source has no annotation on edge 2, so its row can simply be
        // retargeted.
        std::optional<bool> existing_live;  // an annotation of edge 2 by the same source
        bool after_live;                    // the one annotation left on edge 2
    };
    const Case cases[] = {
        {"plain move of a live annotation", true, std::nullopt, true},
        {"plain move of a deleted annotation", false, std::nullopt, false},
        {"live onto deleted: the existing one revives", true, false, true},
        {"deleted onto live: the existing one stays", false, true, true},
        {"deleted onto deleted", false, false, false},
        {"live onto live", true, true, true},
    };
    put(make_edge(1, 100, 101, EdgeRelation::DependsOn));
    put(make_edge(2, 100, 102, EdgeRelation::DependsOn));
    // The first two cases use two ids each and the other four use three, so the loop takes 20 to
    // 35 and leaves 36 for the extra edge. This stays clear of records 99 to 102; keep it so when
    // adding cases.
    std::uint8_t next = 20;
    std::vector<std::pair<const Case*, std::uint8_t>> sources;
    for (const Case& c : cases) {
        const std::uint8_t source = next++;
        sources.emplace_back(&c, source);
        const std::uint8_t moving = next++;
        put(make_edge(moving, source, 1, EdgeRelation::Annotates));
        if (!c.moving_live) {
            ASSERT_TRUE(store->delete_edge(edge_uid(moving), DeleteMode::Soft));
        }
        if (c.existing_live) {
            const std::uint8_t existing = next++;
            put(make_edge(existing, source, 2, EdgeRelation::Annotates));
            if (!*c.existing_live) {
                ASSERT_TRUE(store->delete_edge(edge_uid(existing), DeleteMode::Soft));
            }
        }
    }
    put(make_edge(next, 99, 1, EdgeRelation::DependsOn));  // not an annotation: stays

    auto moved = store->move_annotations(edge_uid(1), edge_uid(2), 5000);
    ASSERT_TRUE(moved) << moved.error().to_string();

    // Raw SQL also counts soft-deleted rows, so no annotation of any state may be left on edge 1.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM graph_edges WHERE relation = 'annotates' AND target_id = '" +
                        format_uuid(edge_uid(1)) + "'"),
              "0");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM graph_edges WHERE relation = 'depends_on' AND target_id = '" +
                        format_uuid(edge_uid(1)) + "'"),
              "1");
    for (const auto& [c, source] : sources) {
        SCOPED_TRACE(c->name);
        auto row = store->find_edge_by_key(edge_uid(source), edge_uid(2), EdgeRelation::Annotates);
        ASSERT_TRUE(row) << row.error().to_string();
        ASSERT_TRUE(row->has_value());
        EXPECT_EQ(!(*row)->deleted_at.has_value(), c->after_live);
        // One row per source means that a folded annotation is physically removed and not left
        // behind as a deleted row.
        EXPECT_EQ(
            db.scalar("SELECT COUNT(*) FROM graph_edges WHERE source_id = '" + format_uuid(edge_uid(source)) + "'"),
            "1");
        // A retargeted annotation and a revived one carry the time of the move.
        if (!c->existing_live || (c->moving_live && !*c->existing_live)) {
            // Reached by the first three cases. In the others the existing row stays as it was or
            // the outcome is not pinned, so its time is not checked.
            EXPECT_EQ((*row)->updated_at, 5000);
        }
    }
}

// A plain test, because the fixture would already have opened a store on a valid namespace. The
// name is checked on opening, before any edge is written.
TEST(GraphStoreOpen, RefusesAnEmptyNamespace) {
    TestDb db(DbKind::Memory);
    auto r = SqliteGraphStore::open(db.backend, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid data: graph namespace must be non-empty");
}

// Runs each TEST_P above once per database kind, with kind_name supplying the suffix of the test
// name. The plain TEST is not repeated.
INSTANTIATE_TEST_SUITE_P(Db, GraphStoreTest, ::testing::Values(DbKind::File, DbKind::Memory), store_test::kind_name);

}  // namespace
