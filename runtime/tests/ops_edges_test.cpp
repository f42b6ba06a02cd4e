/*
 * Exercises entity creation and lookup, edge upserts, link rules and the deleted-entity filter at
 * their limits: weights out of range, foreign namespaces, soft-deleted rows, zero limits and a
 * long id list. A test opens a runtime, creates its rows through the operations or the fixture
 * helpers, then compares results, error texts or raw table rows. The fixture helpers work on the
 * runtime that open() stores, so open() comes first. Only the first test configures an embedding
 * model.
 */
#include <limits>

#include "ops_fixture.hpp"

namespace vantu {
namespace {

using testing::OpsTest;

// Both entities share kind and name but get different ids, so a name is no natural key for
// entities. An empty description adds nothing to the indexed body: "" gives "N", "D" gives "N D".
// Tags keep their given order.
TEST_F(OpsTest, EntityTextRowVectorAndLookup) {
    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15);
    auto described = create_entity(rt, "local", NewEntity{"concept", "N", {}, std::string("D"), {}, {"b", "a"}});
    auto empty = create_entity(rt, "local", NewEntity{"concept", "N", {}, std::string(""), {}, {}});
    ASSERT_TRUE(described && empty);
    EXPECT_NE(described->id, empty->id);
    EXPECT_EQ(
        rows("SELECT body, title, tags FROM fts_entities_local ORDER BY body"),
        (std::vector<std::vector<std::string>>{{"Text(\"N\")", "Text(\"N\")", "Text(\"[]\")"},
                                               {"Text(\"N D\")", "Text(\"N\")", "Text(\"[\\\"b\\\",\\\"a\\\"]\")"}}));
    // The body text "N D" (3 bytes) is what gets embedded.
    const auto vecs = vectors("vec_bge_small_en_v1_5");
    ASSERT_EQ(vecs.size(), 2u);
    // The fake service stores the byte length of the text as first element, so "[3." shows that "N
    // D" was embedded; the name alone would give "[1.". Ids are random and the rows are ordered by
    // id, so the match may be at either position.
    EXPECT_NE(std::find_if(vecs.begin(), vecs.end(),
                           [&](const std::string& v) {
                               return v.find(format_uuid(described->id)) != std::string::npos &&
                                      v.find("entity.body") != std::string::npos && v.find("[3.") != std::string::npos;
                           }),
              vecs.end());

    ASSERT_TRUE(get_entity(rt, "local", described->id));
    // An existing id asked for in another namespace must give the same message as an id that was
    // never created.
    for (auto [ns, id] : {std::pair{"other", described->id}, std::pair{"local", new_uuid_v4()}}) {
        auto missing = get_entity(rt, ns, id);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().to_string(), "not found: not found in this namespace");
    }

    // Two concepts exist here, so the empty page comes from the zero limit and not from a lack of
    // matches.
    auto page = list_entities(rt, "local", std::string("concept"), std::nullopt, 0, 0);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->items.empty());
}

TEST_F(OpsTest, EntityWithoutPrimaryModelHasNoVector) {
    Runtime& rt = open(std::nullopt);
    ASSERT_TRUE(create_entity(rt, "local", NewEntity{"concept", "N", {}, {}, {}, {}}));
    EXPECT_EQ(rows("SELECT body FROM fts_entities_local").size(), 1u);
    // Without a model not even an empty vector table is created, while the text index still gets
    // its row.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name LIKE 'vec%'").empty());
}

TEST_F(OpsTest, EdgeWeightsAndNaturalKey) {
    Runtime& rt = open(std::nullopt);
    const Entity svc = entity("local", "service", "api");
    const Entity data = entity("local", "dataset", "logs");
    const Entity svc2 = entity("local", "service", "web");
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with every number, so a plain pair of < and > tests would let it pass.
    // 1.0000001 lies just above the inclusive upper bound. rfind from position 0 returns 0 only
    // when the message starts with the prefix.
    for (double w : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, -0.1, 1.0000001}) {
        auto refused = upsert_edge(rt, "local", svc.id, data.id, EdgeRelation::DependsOn, w, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().to_string().rfind("invalid input: edge weight must be finite and in [0.0, 1.0], got ", 0),
            0u);
    }
    // 0.0 and the 1.0 below are the allowed end points. With no metadata given, a service that
    // depends on a dataset gets dependency_kind "data".
    auto first = upsert_edge(rt, "local", svc.id, data.id, EdgeRelation::DependsOn, 0.0, std::nullopt);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->metadata, std::optional<nlohmann::json>(nlohmann::json{{"dependency_kind", "data"}}));
    // The same source, target and relation find the existing edge: its id and created_at stay
    // while the weight goes from 0.0 to 1.0.
    auto second = upsert_edge(rt, "local", svc.id, data.id, EdgeRelation::DependsOn, 1.0,
                              nlohmann::json{{"dependency_kind", "build"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_EQ(second->weight, 1.0);

    // Revival of a soft-deleted natural key under its old id.
    ASSERT_EQ(delete_edge(rt, "local", first->id, false), true);
    auto revived = upsert_edge(rt, "local", svc.id, data.id, EdgeRelation::DependsOn, 0.5, std::nullopt);
    ASSERT_TRUE(revived);
    EXPECT_EQ(revived->id, first->id);

    // Symmetric relations store the smaller id first.
    const Uuid lo = std::min(svc.id, svc2.id), hi = std::max(svc.id, svc2.id);
    // The larger id goes in as the source, so finding lo in source_id proves that the ends were
    // swapped.
    auto sym = upsert_edge(rt, "local", hi, lo, EdgeRelation::CompetesWith, 1.0, std::nullopt);
    ASSERT_TRUE(sym) << sym.error().to_string();
    EXPECT_EQ(sym->source_id, lo);

    // Two edges are live, the revived one and the symmetric one, yet a limit of 0 returns one
    // edge. list_entities returns an empty page for 0.
    auto page = query_edges(rt, "local", EdgeSelector{}, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), 1u);
}

TEST_F(OpsTest, LinkRulesAndTheirMessages) {
    Runtime& rt = open(std::nullopt);
    const Entity p1 = entity("local", "project", "p1");
    const Entity p2 = entity("local", "project", "p2");
    const Entity c1 = entity("local", "concept", "c1");
    const Note n1 = note("local", "n1");
    const Note n2 = note("local", "n2");
    const Entity foreign = entity("other", "project", "far");
    auto edge = upsert_edge(rt, "local", n1.id, p1.id, EdgeRelation::Annotates, 1.0, std::nullopt);
    ASSERT_TRUE(edge) << edge.error().to_string();
    const std::string P1 = format_uuid(p1.id), N1 = format_uuid(n1.id), F = format_uuid(foreign.id);

    struct Case {
        Uuid source, target;
        EdgeRelation relation;
        std::optional<nlohmann::json> metadata;
        std::string error;  // empty: valid
    } cases[] = {
        {n1.id, edge->id, EdgeRelation::Annotates, {}, ""},
        {n1.id, n2.id, EdgeRelation::Supersedes, {}, ""},
        {p1.id, n1.id, EdgeRelation::Annotates, {}, "invalid input: annotates source " + P1 + " must be a note"},
        {edge->id,
         n1.id,
         EdgeRelation::Annotates,
         {},
         "invalid input: annotates source " + format_uuid(edge->id) + " must be a note"},
        {p1.id,
         p2.id,
         EdgeRelation::Supersedes,
         {},
         "invalid input: (project) -[supersedes]-> (project) is not in the base endpoint allowlist; supersedes "
         "requires same-kind entity endpoints"},
        {n1.id,
         p1.id,
         EdgeRelation::Supersedes,
         {},
         "invalid input: supersedes endpoints must be the same substrate (note→note or entity→entity); got source=" +
             N1 + " (note) target=" + P1 + " (entity)"},
        {n1.id,
         c1.id,
         EdgeRelation::Contains,
         {},
         "invalid input: link source " + N1 +
             " must be an entity for relation contains (only `annotates` crosses "
             "substrates)"},
        {p1.id, p2.id, EdgeRelation::PartOf, nlohmann::json{{"dependency_kind", "data"}},
         "invalid input: dependency_kind is only valid on depends_on edges (got part_of)"},
        {p1.id, foreign.id, EdgeRelation::Contains, {}, "not found: link target " + F + " not found in namespace"},
        {foreign.id, p1.id, EdgeRelation::Annotates, {}, "not found: link source " + F + " not found in namespace"},
    };
    // The last case breaks two rules: its source is in another namespace, and it is an entity
    // where annotates wants a note. The not-found message wins over the kind rule.
    for (const Case& c : cases) {
        auto made = upsert_edge(rt, "local", c.source, c.target, c.relation, 0.5, c.metadata);
        if (c.error.empty()) {
            EXPECT_TRUE(made) << made.error().to_string();
        } else {
            ASSERT_FALSE(made) << c.error;
            EXPECT_EQ(made.error().to_string(), c.error);
        }
    }
    // Refused links wrote nothing; a soft-deleted edge is no longer a target.
    EXPECT_EQ(rows("SELECT id FROM graph_edges").size(), 3u);
    ASSERT_EQ(delete_edge(rt, "local", edge->id, false), true);
    auto gone = upsert_edge(rt, "local", n2.id, edge->id, EdgeRelation::Annotates, 1.0, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "not found: link target " + format_uuid(edge->id) + " not found in namespace");
}

TEST_F(OpsTest, DeletedEntitiesAreFoundInChunksAndFailuresReported) {
    Runtime& rt = open(std::nullopt);
    auto none = filter_deleted_entities(rt, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    std::vector<Uuid> ids;
    for (int i = 0; i < 1200; ++i) ids.push_back(new_uuid_v4());
    const Entity early = entity("local", "concept", "early");
    const Entity late = entity("other", "concept", "late");
    const Entity live = entity("local", "concept", "live");
    execute("UPDATE entities SET deleted_at = 1 WHERE id IN ('" + format_uuid(early.id) + "', '" +
            format_uuid(late.id) + "')");
    // early lands at index 3, late at 1201 and live at 1202, so a filter that stopped after a
    // first chunk would miss late. late also shows that the result is not limited to one
    // namespace, and live that existing rows are not reported as such.
    ids.insert(ids.begin() + 3, early.id);
    ids.push_back(late.id);
    ids.push_back(live.id);
    auto deleted = filter_deleted_entities(rt, ids);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(*deleted, (std::unordered_set<Uuid>{early.id, late.id}));

    // Renaming the table makes the lookup fail. An empty set would read as "nothing is deleted",
    // so the error has to reach the caller.
    execute("ALTER TABLE entities RENAME TO entities_elsewhere");
    auto failed = filter_deleted_entities(rt, ids);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::Storage);
}

}  // namespace
}  // namespace vantu
