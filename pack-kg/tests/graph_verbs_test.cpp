/*
 * Checks `neighbors` and `traverse` on small graphs whose records are written straight into the
 * stores. Fixed ids from uid() let a test state the expected rows exactly, and raw edges can end
 * at records that are missing, deleted, foreign or edges themselves. Replies are reduced to a
 * comparable form: pairs() makes a set, so order is ignored, while steps() keeps the order of the
 * walk. Most tests look at labels, filters and limits, and the last one damages a row to see that
 * the store's error comes through.
 */
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kg_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/event.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

// The number is padded to twelve digits, so uid(7) ends in 000000000007. Nodes, notes and edges
// share these numbers, so within a test each record needs one of its own; edges start at 10.
std::string uid(int n) { return fmt::format("22222222-0000-4000-8000-{:012d}", n); }

class GraphVerbs : public KgDispatchTest {
protected:
    // A raw edge, written without the link rules so that any record may be an end.
    std::string edge(int n, const std::string& from, const std::string& to,
                     EdgeRelation relation = EdgeRelation::DependsOn, double weight = 1.0,
                     const std::string& ns = "local") {
        // The same namespace goes into the edge and selects the store, so an edge under "remote"
        // is one that local lookups must not see.
        GraphEdge e;
        e.namespace_ = ns;
        e.id = *parse_uuid(uid(n));
        e.source_id = *parse_uuid(from);
        e.target_id = *parse_uuid(to);
        e.relation = relation;
        e.weight = weight;
        EXPECT_TRUE((*rt_->graph_store(ns))->upsert_edge(e));
        return uid(n);
    }
    // A missing name stays missing and is not turned into an empty one. The kind `insight` is what
    // the label of an unnamed note is made from.
    std::string named_note(int n, std::optional<std::string> name) {
        Note note;
        note.id = *parse_uuid(uid(n));
        note.namespace_ = "local";
        note.kind = "insight";
        note.status = "active";
        note.name = std::move(name);
        note.content = "c";
        EXPECT_TRUE((*rt_->note_store("local"))->upsert_note(note));
        return uid(n);
    }
    std::string node(int n, const std::string& name) {
        entity(uid(n), name, n);
        return uid(n);
    }
    // Marks the entity through its store and not through the `delete` verb. Edges at the entity
    // stay as they are, which the test that walks through a deleted record depends on.
    void soft_delete(const std::string& id) {
        EXPECT_TRUE((*rt_->entity_store("local"))->delete_entity(*parse_uuid(id), DeleteMode::Soft));
    }
    // The params are copied into the call because the failure message prints them afterwards.
    json ok(std::string_view verb, json params) {
        auto r = call(verb, params);
        EXPECT_TRUE(r) << verb << " " << params.dump() << ": " << r.error().to_string();
        return r ? *r : json();
    }
    // (neighbour, edge) pairs of a neighbors reply.
    std::set<std::pair<std::string, std::string>> pairs(json params) {
        // The edge is part of the pair because one neighbour can appear twice, once for each edge
        // that leads to it. A set also swallows identical rows, so tests that care about the
        // number of rows count the reply itself.
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& row : ok("neighbors", std::move(params))) out.emplace(row["id"], row["edge_id"]);
        return out;
    }
    // (id, depth, via_edge) of each node of one traverse result.
    static std::vector<std::string> steps(const json& result) {
        // Each node becomes one string, id@depth<edge. A start record has no edge it was reached
        // by, so its string ends in "@0<".
        std::vector<std::string> out;
        for (const auto& n : result["nodes"])
            out.push_back(fmt::format("{}@{}<{}", n["id"].get<std::string>(), n["depth"].get<int>(),
                                      n["via_edge"].is_null() ? "" : n["via_edge"].get<std::string>()));
        return out;
    }
    // Must build exactly the format that steps() builds, since expected and received nodes are
    // compared as strings.
    static std::string step(const std::string& id, int depth, const std::string& via = "") {
        return fmt::format("{}@{}<{}", id, depth, via);
    }
};

TEST_F(GraphVerbs, ParameterRefusals) {
    const std::string a = node(1, "Alpha");
    // `node_id` is another name for `id`, so sending both is a duplicate. An array stands for the
    // five fields in order, and one element too few and one too many have different refusals.
    const std::pair<std::string, json> cases[] = {
        {"unknown field `verbose`, expected one of `id`, `node_id`, `direction`, `limit`, `min_weight`, `relations`",
         {{"id", a}, {"verbose", true}}},
        {"duplicate field `id`", {{"id", a}, {"node_id", a}}},
        {"missing field `id`", json::object()},
        {"invalid type: null, expected a string", {{"id", nullptr}}},
        {"invalid type: integer `5`, expected a string", {{"id", a}, {"direction", 5}}},
        {"invalid value: integer `-1`, expected u32", {{"id", a}, {"limit", -1}}},
        {"invalid length 4, expected struct NeighborsParams with 5 elements",
         json::array({a, nullptr, nullptr, nullptr})},
        {"invalid length 6, expected fewer elements in array", json::array({a, nullptr, nullptr, nullptr, nullptr, 1})},
        {"invalid type: string \"x\", expected struct NeighborsParams", "x"},
    };
    for (const auto& [message, params] : cases)
        EXPECT_EQ(fail("neighbors", params), "invalid input: bad params: " + message) << params.dump();

    // `ids` and `start_ids` are other names for `roots`. The duplicate is reported under the name
    // `roots` even though neither key that was sent is called that.
    const std::pair<std::string, json> walk_cases[] = {
        {"unknown field `depth`, expected one of `ids`, `roots`, `start_ids`, `max_depth`, `direction`, "
         "`relations`, `min_weight`, `limit`, `include_roots`",
         {{"roots", {a}}, {"depth", 2}}},
        {"duplicate field `roots`", {{"ids", {a}}, {"start_ids", {a}}}},
        {"missing field `roots`", {{"max_depth", 1}}},
        {"invalid type: string \"x\", expected a sequence", {{"roots", "x"}}},
        {"invalid type: integer `1`, expected a string", {{"roots", {1}}}},
        {"invalid type: string \"yes\", expected a boolean", {{"roots", {a}}, {"include_roots", "yes"}}},
        {"invalid value: integer `-1`, expected u64", {{"roots", {a}}, {"max_depth", -1}}},
        {"invalid length 6, expected struct TraverseParams with 7 elements",
         json::array({json::array({a}), 1, nullptr, nullptr, nullptr, nullptr})},
    };
    for (const auto& [message, params] : walk_cases)
        EXPECT_EQ(fail("traverse", params), "invalid input: bad params: " + message) << params.dump();

    // The positional forms are complete records.
    EXPECT_TRUE(call("neighbors", json::array({a, "in", 5, 0.5, json::array()})));
    EXPECT_TRUE(call("traverse", json::array({json::array({a}), 2, nullptr, nullptr, nullptr, nullptr, false})));

    // Lookups come after reading, the start records before the relation names.
    EXPECT_EQ(fail("neighbors", {{"id", "Nobody"}, {"relations", {"likes"}}}), "not found: entity not found: Nobody");
    // The first start record exists and the second does not, and `likes` is no relation. The
    // missing record is reported, so every start is looked up before the relation names are read.
    EXPECT_EQ(fail("traverse", {{"roots", {a, "Nobody"}}, {"relations", {"likes"}}}),
              "not found: entity not found: Nobody");
    // With the record found, the relation name is now what fails.
    EXPECT_EQ(fail("neighbors", {{"id", a}, {"relations", {"likes"}}}).rfind("invalid input: unknown relation", 0), 0u);
}

TEST_F(GraphVerbs, NeighborDirectionsFiltersAndLimits) {
    const std::string a = node(1, "Alpha"), b = node(2, "Beta"), c = node(3, "Gamma"), d = node(4, "Delta");
    // The weights differ so that a threshold can separate the edges: 0.5 and 1.0 leave Alpha, 0.8
    // and 0.2 arrive there.
    const std::string ab = edge(10, a, b, EdgeRelation::DependsOn, 0.5);
    const std::string ba = edge(11, b, a, EdgeRelation::Extends, 0.8);
    const std::string ac = edge(12, a, c, EdgeRelation::PartOf, 1.0);
    const std::string da = edge(13, d, a, EdgeRelation::DependsOn, 0.2);
    edge(14, b, c);                                          // not at Alpha
    edge(15, a, d, EdgeRelation::DependsOn, 1.0, "remote");  // another namespace

    using Pairs = std::set<std::pair<std::string, std::string>>;
    const Pairs out{{b, ab}, {c, ac}};
    const Pairs in{{b, ba}, {d, da}};
    // "Incoming" with a capital and "sideways" are not refused: a direction other than the exact
    // words for incoming or both falls back to outgoing, as does null.
    for (const json& word : {json(nullptr), json("out"), json("outgoing"), json("Incoming"), json("sideways")})
        EXPECT_EQ(pairs({{"id", a}, {"direction", word}}), out) << word.dump();
    EXPECT_EQ(pairs({{"id", a}}), out);
    EXPECT_EQ(pairs({{"node_id", a}, {"direction", "in"}}), in);
    EXPECT_EQ(pairs({{"id", a}, {"direction", "incoming"}}), in);
    // Beta appears twice, once for the edge to it and once for the edge from it.
    EXPECT_EQ(pairs({{"id", "alpha"}, {"direction", "both"}}), (Pairs{{b, ab}, {c, ac}, {b, ba}, {d, da}}));

    // An empty list of relations means no filter, not a filter that nothing passes.
    EXPECT_EQ(pairs({{"id", a}, {"relations", json::array()}}), out);
    // Relation names are read without regard to case, and a hyphen counts as an underscore.
    EXPECT_EQ(pairs({{"id", a}, {"relations", {"Part-Of"}}}), (Pairs{{c, ac}}));
    EXPECT_EQ(pairs({{"id", a}, {"min_weight", 0.5}}), out);  // inclusive
    EXPECT_EQ(pairs({{"id", a}, {"min_weight", 0.6}}), (Pairs{{c, ac}}));
    // A limit of 0 is taken literally and does not mean unlimited.
    EXPECT_EQ(ok("neighbors", {{"id", a}, {"limit", 0}}), json::array());
    EXPECT_EQ(ok("neighbors", {{"id", a}, {"direction", "both"}, {"limit", 3}}).size(), 3u);

    // A lone record, a UUID naming nothing and a record of another namespace give [].
    const std::string lone = node(5, "Lone");
    // The far record has an outgoing edge in its own namespace, so the empty answer below is due
    // to the namespace and not to a lack of edges.
    entity(uid(6), "Far", 6, "remote");
    edge(16, uid(6), b, EdgeRelation::DependsOn, 1.0, "remote");
    for (const auto& id : {lone, uid(99), uid(6)}) EXPECT_EQ(ok("neighbors", {{"id", id}}), json::array()) << id;
}

TEST_F(GraphVerbs, NeighborRowsAndLabels) {
    const std::string a = node(1, "Alpha"), b = node(2, "Beta"), gone = node(3, "Gone");
    const std::string named = named_note(4, "Plan"), unnamed = named_note(5, std::nullopt), blank = named_note(6, "  ");
    // An event serves as a neighbour that is neither an entity nor a note.
    Event event = new_event("local", "create", EventKind::Audit, SubstrateKind::Entity);
    ASSERT_TRUE((*rt_->event_store("local"))->append_event(event));
    entity(uid(7), "Elsewhere", 7, "remote");
    // Marked before any edge is written, so the edge to it is there and only the label lookup
    // finds the entity deleted.
    soft_delete(gone);

    const std::string to_b = edge(10, a, b, EdgeRelation::DependsOn, 0.25);
    edge(11, a, gone);
    edge(12, a, named);
    edge(13, a, unnamed);
    edge(14, a, blank);
    edge(15, a, format_uuid(event.id));
    edge(16, a, to_b);     // an edge as a record
    edge(17, a, uid(98));  // a record that is not there
    edge(18, a, uid(7));   // an entity of another namespace

    // Collected by neighbour id since the order is not being tested. Every edge has a different
    // target, so no row overwrites another.
    std::map<std::string, json> rows;
    for (const auto& row : ok("neighbors", {{"id", a}})) rows[row["id"]] = row;
    // Nine edges leave Alpha, and one of them leads to the deleted entity.
    ASSERT_EQ(rows.size(), 8u);  // the deleted entity is dropped
    EXPECT_FALSE(rows.contains(gone));
    EXPECT_EQ(rows[b], json({{"edge_id", to_b},
                             {"id", b},
                             {"kind", "concept"},
                             {"name", "Beta"},
                             {"relation", "depends_on"},
                             {"weight", 0.25}}));
    EXPECT_EQ(rows[named]["name"], "Plan");
    EXPECT_EQ(rows[named]["kind"], "insight");
    // A note without a name, or with nothing but blanks in it, is labelled with its kind in
    // brackets.
    EXPECT_EQ(rows[unnamed]["name"], "[insight]");
    EXPECT_EQ(rows[blank]["name"], "[insight]");
    // These rows stay in the reply but have four keys instead of six. The entity of the other
    // namespace looks the same as the record that does not exist, so the reply does not tell that
    // it is there.
    for (const auto& id : {format_uuid(event.id), to_b, uid(98), uid(7)}) {
        EXPECT_EQ(rows[id].size(), 4u) << rows[id].dump();
        EXPECT_FALSE(rows[id].contains("name"));
    }
}

TEST_F(GraphVerbs, TraverseDepthZeroEmptyRootsAndRootsListedOnce) {
    const std::string a = node(1, "Alpha"), b = node(2, "Beta");
    const std::string ab = edge(10, a, b, EdgeRelation::DependsOn, 0.5);

    EXPECT_EQ(ok("traverse", {{"roots", json::array()}}), json::array());
    // Start records that name nothing here, including a record of another namespace, are left out.
    entity(uid(6), "Far", 6, "remote");
    // Gives the far record something to reach, so that an empty answer cannot come from a lack of
    // edges.
    edge(11, uid(6), b, EdgeRelation::DependsOn, 1.0, "remote");
    EXPECT_EQ(ok("traverse", {{"roots", {uid(99), uid(6)}}}), json::array());
    // Doubled braces are fmt's way of writing a literal one. With depth 0 no edge is followed,
    // although Alpha has one, and the total weight is 0.0.
    EXPECT_EQ(
        ok("traverse", {{"roots", {a}}, {"max_depth", 0}}),
        json::parse(fmt::format(R"([{{"nodes":[{{"depth":0,"id":"{}","kind":"concept","name":"Alpha","via_edge":null}}],
                                          "root_id":"{}","total_weight":0.0}}])",
                                a, a)));
    // Nothing is reached and the start is not listed, so the result would have no nodes and is
    // left out.
    EXPECT_EQ(ok("traverse", {{"roots", {a}}, {"max_depth", 0}, {"include_roots", false}}), json::array());

    // Repeated and unknown start records: one result per known start, in order.
    auto twice = ok("traverse", {{"ids", {a, uid(99), "Alpha"}}});
    // Three starts are given: Alpha by id, an unknown id and Alpha by name. The unknown one is
    // skipped, and the repeated one gets a second, equal result.
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0], twice[1]);
    EXPECT_EQ(steps(twice[0]), (std::vector<std::string>{step(a, 0), step(b, 1, ab)}));

    // Without roots listed, a start that reaches nothing has no result.
    auto no_roots = ok("traverse", {{"start_ids", {a, b}}, {"include_roots", false}});
    // Beta has no outgoing edge, so Alpha alone has a result.
    ASSERT_EQ(no_roots.size(), 1u);
    EXPECT_EQ(no_roots[0]["root_id"], a);
    // Leaving the start out of the list does not shift the depths: Beta is still at depth 1.
    EXPECT_EQ(steps(no_roots[0]), (std::vector<std::string>{step(b, 1, ab)}));
}

TEST_F(GraphVerbs, TraverseChainsCyclesAndShortcuts) {
    const std::string a = node(1, "A"), b = node(2, "B"), c = node(3, "C"), d = node(4, "D");
    const std::string ab = edge(10, a, b, EdgeRelation::DependsOn, 0.5);
    const std::string bc = edge(11, b, c, EdgeRelation::DependsOn, 0.25);
    edge(12, c, a, EdgeRelation::DependsOn, 1.0);  // closes the cycle
    const std::string bd = edge(13, b, d, EdgeRelation::DependsOn, 0.1);
    edge(14, c, d, EdgeRelation::DependsOn, 0.1);  // D again, one level deeper

    // C leads back to A, and D can be reached from B at depth 2 or from C at depth 3. Each record
    // is listed once, at its smallest depth and with the edge that led there first.
    auto walk = ok("traverse", {{"roots", {a}}});
    ASSERT_EQ(walk.size(), 1u);
    auto got = steps(walk[0]);
    // The first two entries are fixed, A and then B, so sorting starts behind them.
    std::sort(got.begin() + 2, got.end());  // equal depths come in any order
    std::vector<std::string> want{step(a, 0), step(b, 1, ab), step(c, 2, bc), step(d, 2, bd)};
    std::sort(want.begin() + 2, want.end());
    EXPECT_EQ(got, want);
    // 0.75 is 0.5 + 0.25, the weights along A, B, C. The path to D comes to 0.6, and adding up all
    // three edges used would give 0.85.
    EXPECT_DOUBLE_EQ(walk[0]["total_weight"].get<double>(), 0.75);

    EXPECT_EQ(steps(ok("traverse", {{"roots", {a}}, {"max_depth", 1}})[0]),
              (std::vector<std::string>{step(a, 0), step(b, 1, ab)}));
    // Incoming from C: B, then A behind it.
    EXPECT_EQ(steps(ok("traverse", {{"roots", {c}}, {"direction", "in"}, {"max_depth", 2}})[0]),
              (std::vector<std::string>{step(c, 0), step(b, 1, bc), step(a, 2, ab)}));
    // A record reachable from two starts is listed in both.
    auto two = ok("traverse", {{"roots", {a, b}}, {"max_depth", 2}});
    // C is two steps from A and one from B. What one start has visited must not be kept from the
    // other.
    ASSERT_EQ(two.size(), 2u);
    for (const auto& r : two) {
        const auto& n = r["nodes"];
        EXPECT_TRUE(std::any_of(n.begin(), n.end(), [&](const json& s) { return s["id"] == c; })) << r.dump();
    }
    // `limit` bounds the records reached, the start record aside.
    EXPECT_EQ(ok("traverse", {{"roots", {b}}, {"limit", 1}})[0]["nodes"].size(), 2u);
}

TEST_F(GraphVerbs, TraversePruningLabelsAndDeletedRecords) {
    // A leads to X by part_of and X to Y by depends_on. R reaches X only through Gone, which is
    // deleted once its edges are written.
    const std::string a = node(1, "A"), x = node(2, "X"), y = node(3, "Y"), gone = node(4, "Gone"), r = node(6, "R");
    const std::string ax = edge(10, a, x, EdgeRelation::PartOf, 1.0);
    const std::string xy = edge(11, x, y, EdgeRelation::DependsOn, 1.0);
    const std::string note = named_note(5, "Plan");
    const std::string an = edge(12, a, note, EdgeRelation::Annotates, 0.3);
    edge(13, r, gone, EdgeRelation::DependsOn, 1.0);
    const std::string gx = edge(14, gone, x, EdgeRelation::DependsOn, 0.2);
    soft_delete(gone);

    // A relation filter prunes whole branches: Y lies behind a part_of edge.
    EXPECT_EQ(steps(ok("traverse", {{"roots", {a}}, {"relations", {"depends_on"}}})[0]),
              (std::vector<std::string>{step(a, 0)}));
    // Both relations are allowed and both edges weigh 1.0, so Y is now reached. The annotation is
    // ruled out twice, by its relation and by its weight of 0.3.
    EXPECT_EQ(steps(ok("traverse", {{"roots", {a}}, {"relations", {"part_of", "depends_on"}}, {"min_weight", 0.5}})[0]),
              (std::vector<std::string>{step(a, 0), step(x, 1, ax), step(y, 2, xy)}));

    // Notes carry no label.
    auto walk = ok("traverse", {{"roots", {a}}, {"max_depth", 1}});
    ASSERT_EQ(walk.size(), 1u);
    std::map<std::string, json> nodes;
    for (const auto& n : walk[0]["nodes"]) nodes[n["id"]] = n;
    // A itself, X and the note; Y lies one step too deep.
    EXPECT_EQ(nodes.size(), 3u);
    // The whole node is compared: no name and no kind, although `neighbors` does label a note.
    EXPECT_EQ(nodes[note], json({{"depth", 1}, {"id", note}, {"via_edge", an}}));
    EXPECT_EQ(nodes[x]["name"], "X");

    // A deleted entity is dropped after the walk, which still went through it;
    // a start whose only reached record was deleted has no result left.
    EXPECT_EQ(steps(ok("traverse", {{"roots", {r}}, {"max_depth", 2}})[0]),
              (std::vector<std::string>{step(r, 0), step(x, 2, gx)}));
    EXPECT_EQ(ok("traverse", {{"roots", {r}}, {"max_depth", 1}, {"include_roots", false}}), json::array());
}

TEST_F(GraphVerbs, TraverseIsBounded) {
    const std::string hub = node(1, "Hub");
    // The cap itself is still accepted. One more is refused with a message and not quietly reduced
    // to 10.
    EXPECT_TRUE(call("traverse", {{"roots", {hub}}, {"max_depth", 10}}));
    EXPECT_EQ(fail("traverse", {{"roots", {hub}}, {"max_depth", 11}}),
              "invalid input: max_depth 11 exceeds the depth cap of 10; ask for a smaller depth");

    // A star wider than the cap: at most 10,000 records per start.
    std::vector<GraphEdge> spokes;
    // The targets exist only as ends of edges. Nodes without a record behind them are still listed
    // and counted.
    for (int i = 0; i < 10'050; ++i) {
        GraphEdge e;
        e.namespace_ = "local";
        e.id = *parse_uuid(fmt::format("33333333-0000-4000-8000-{:012d}", i));
        e.source_id = *parse_uuid(hub);
        e.target_id = *parse_uuid(fmt::format("44444444-0000-4000-8000-{:012d}", i));
        e.relation = EdgeRelation::DependsOn;
        spokes.push_back(e);
    }
    ASSERT_TRUE((*rt_->graph_store("local"))->upsert_edges(std::move(spokes)));
    // The start is listed here and counts towards the cap, so 9,999 of the 10,050 spokes are
    // returned with it.
    EXPECT_EQ(ok("traverse", {{"roots", {hub}}})[0]["nodes"].size(), 10'000u);
    // A limit above the cap does not raise it and is not refused either. Without the start in the
    // list, all 10,000 places go to spokes.
    EXPECT_EQ(ok("traverse", {{"roots", {hub}}, {"include_roots", false}, {"limit", 20'000}})[0]["nodes"].size(),
              10'000u);
    // An explicit limit counts the reached records alone: seven spokes and the hub make eight.
    EXPECT_EQ(ok("traverse", {{"roots", {hub}}, {"limit", 7}})[0]["nodes"].size(), 8u);
}

// A record whose row no longer reads as an entity fails every lookup that
// reaches it with the store's error: it is neither missing nor unlabelled.
TEST_F(GraphVerbs, AnUnreadableRecordFailsTheLookupsThatReachIt) {
    const std::string a = node(1, "Alpha");
    const std::string b = node(2, "Broken");
    edge(10, a, b);
    auto writer = rt_->sql_access()->writer();
    ASSERT_TRUE(writer);
    // Puts a blob where the kind's text belongs. The row still exists with its id and name, so a
    // lookup finds it and then fails to read it.
    ASSERT_TRUE((*writer)->execute(
        SqlStatement{"UPDATE entities SET kind = x'00' WHERE id = ?1", {SqlValue::text(b)}, std::nullopt}));
    // Gives the writer back before the verbs run, so that it is not held during their lookups.
    writer->reset();
    // The broken row is reached in four ways: by id, by name, as a neighbour and as a step of a
    // walk.
    const std::pair<std::string_view, json> cases[] = {
        {"get", {{"id", b}}},
        {"get", {{"id", "Broken"}}},
        {"neighbors", {{"id", a}}},
        {"traverse", {{"roots", {a}}}},
    };
    // Only the prefix is compared, since what follows is the store's own text. Being dropped like
    // a deleted neighbour, or listed without a label like a missing one, would hide the damage.
    for (const auto& [verb, params] : cases) {
        const std::string err = fail(verb, params);
        EXPECT_TRUE(err.starts_with("storage: ")) << verb << " " << params.dump() << ": " << err;
    }
}

}  // namespace
}  // namespace vantu::kg
