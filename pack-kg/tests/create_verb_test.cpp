/*
 * Sends `create` requests through the fixture's dispatcher and compares the JSON replies and the
 * refusal texts. Requests meant to succeed go through create(), refused ones through the fixture's
 * fail(), whose text is compared. What was stored is then read back with other verbs, `stats` for
 * counts and `list` for edges. Order matters within a test: a record can only be reported as
 * similar if it was created before the request that should report it.
 */
#include "kg_fixture.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/retrieval.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class CreateVerb : public KgDispatchTest {
protected:
    // A refused call marks the test as failed but does not stop it, and null JSON comes back. The
    // streamed error text is evaluated only when the expectation fails, so error() is never read
    // from a successful result.
    json create(json params) {
        auto r = call("create", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
};

TEST_F(CreateVerb, KindRulesAndRefusals) {
    // Each pair is the params and the whole refusal text. In the note row both `zeta` and `beta`
    // are unknown, and `beta` is the one named: a json object keeps its keys sorted, so the order
    // written here has no effect.
    const std::pair<json, std::string> cases[] = {
        {json(5), "invalid input: create requires 'kind'"},
        {{{"kind", 5}}, "invalid input: create requires 'kind'"},
        {{{"kind", "edge"}}, "invalid input: kind=edge is not creatable via `create` \u2014 use `link` for edges"},
        {{{"kind", "Event"}}, "invalid input: events are immutable \u2014 create/update/delete are not permitted"},
        {{{"kind", "proposal"}},
         "invalid input: kind=proposal is not creatable via `create` \u2014 use `propose` to create a proposal"},
        {{{"kind", "note"}, {"zeta", 1}, {"beta", 1}},
         "invalid input: create: unknown field `beta`; allowed: kind, name, entity_kind, note_kind, entity_type, "
         "content, description, tags, properties, salience, annotates, skip_dedup_check, edges, title, priority, "
         "status, assignee, due, start, end, depends_on"},
        {{{"kind", "entity"}, {"name", "x"}},
         "invalid input: kind=entity requires a specific kind: either "
         "kind=<concept|document|dataset|project|person|org|artifact|service> directly, or kind=entity + "
         "entity_kind=<\u2026>"},
        {{{"kind", "person"}, {"entity_kind", "org"}, {"name", "x"}},
         "invalid input: kind=person contradicts entity_kind=org; pick one"},
        {{{"kind", "entity"}, {"entity_kind", "person"}}, "invalid input: kind=entity requires 'name'"},
        {{{"kind", "note"}}, "invalid input: kind=note requires 'content'"},
    };
    for (const auto& [params, text] : cases) EXPECT_EQ(fail("create", params), text) << params.dump();
    // rfind(prefix, 0) can only match at position 0, so 0 means the text starts with the prefix;
    // the rest is left open. Here `annotates` is a string where a list belongs.
    EXPECT_EQ(fail("create", {{"kind", "note"}, {"content", "c"}, {"annotates", "x"}})
                  .rfind("invalid input: bad params: ", 0),
              0u);
    // The list is well formed, but its only entry names no record.
    EXPECT_EQ(fail("create", {{"kind", "note"}, {"content", "c"}, {"annotates", {"99999999"}}}).rfind("succeeded", 0),
              std::string::npos);
    // No refusal may leave anything behind. This matters most for the note above, whose content
    // was valid and whose annotation target could not be found.
    EXPECT_EQ(call("stats", json::object())->dump(), R"({"edges":0,"entities":0,"notes":0})");
}

TEST_F(CreateVerb, EntitiesTakeTheirKindAndReportSimilarOnes) {
    // The kind is matched without regard to case and answered in lower case.
    auto first = create({{"kind", "entity"}, {"entity_kind", "PERSON"}, {"name", "Ada Lovelace"}});
    EXPECT_EQ(first["kind"], "person");
    EXPECT_FALSE(first.contains("similar_existing"));
    EXPECT_TRUE(first["created_at"].is_string());
    EXPECT_EQ(create({{"kind", "person"}, {"entity_kind", "person"}, {"name", "Grace"}})["kind"], "person");

    // Grace is a person too by now, so exactly one similar record shows that the name decides and
    // not the kind alone.
    auto second = create({{"kind", "person"}, {"name", "Ada Lovelace"}, {"tags", {"math"}}});
    ASSERT_TRUE(second.contains("similar_existing")) << second.dump();
    ASSERT_EQ(second["similar_existing"].size(), 1u);
    EXPECT_EQ(second["similar_existing"][0]["id"], first["id"]);
    EXPECT_EQ(second["similar_existing"][0]["name"], "Ada Lovelace");
    EXPECT_GE(second["similar_existing"][0]["score"].get<double>(), 0.1);
    EXPECT_FALSE(create({{"kind", "person"}, {"name", "Ada Lovelace"}, {"skip_dedup_check", true}})
                     .contains("similar_existing"));
    // Another kind is not a duplicate.
    EXPECT_FALSE(create({{"kind", "concept"}, {"name", "Ada Lovelace"}}).contains("similar_existing"));
}

// The duplicate check answers as the ranked search it stands in for, on the
// name index (ASCII names without "k"), on unranked full-text matches (other
// names) and on the search itself (too many candidates).
TEST_F(CreateVerb, DuplicateCheckAnswersAsTheRankedSearch) {
    // Seventy names starting with "Node" make the later query "Node" match more records than the
    // cheaper routes read, which forces the fallback to the search itself.
    for (int i = 0; i < 70; ++i) create({{"kind", "concept"}, {"name", "Node " + std::to_string(i)}});
    auto gone = create({{"kind", "concept"}, {"name", "Retired Name"}});
    ASSERT_TRUE(call("delete", {{"id", gone["id"]}}));
    // Each row gives a name to put in first (empty for none), the name then created, and whether a
    // similar record must be reported.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"Ada Lovelace", "ADA LOVELACE", true},
        {"Ada Lovelace Senior", "Ada Lovelace Sen", false},
        {"Kelp Farm", "kelp FARM", true},
        {"\u212Aelp Bed", "kelp bed", true},  // the Kelvin sign lowers to "k"
        {"\u00D6lfeld Nord", "\u00F6LFELD NORD", true},
        {"Node 71", "Node", false},  // more candidates than are read
        {"Node 72", "node 72", true},
        {"", "Retired Name", false},  // deleted entities do not count
    };
    for (const auto& [existing, name, similar] : cases) {
        // Rows build on each other: "Ada Lovelace" and "ADA LOVELACE" from the first row still
        // exist when "Ada Lovelace Sen" is created, and must not be reported either.
        if (!existing.empty()) create({{"kind", "concept"}, {"name", existing}, {"skip_dedup_check", true}});
        auto made = create({{"kind", "concept"}, {"name", name}});
        const Uuid id = *parse_uuid(made["id"].get<std::string>());
        auto ranked = hybrid_search(*rt_, "local", HybridSearchRequest{name, std::nullopt, "concept", std::nullopt, 4});
        ASSERT_TRUE(ranked) << name;
        // The search runs after the create, so the new record can be among the hits and is left
        // out by its id. Scores are fixed-point integers; dividing by kFixedOne gives the fraction
        // that is held against 0.1.
        const bool found = std::ranges::any_of(*ranked, [&](const FusedHit& h) {
            return h.id != id && static_cast<double>(h.score) / static_cast<double>(kFixedOne) >= 0.1;
        });
        // Both answers are held to the table, so the two routes cannot pass by agreeing on a wrong
        // one.
        EXPECT_EQ(found, similar) << name;
        EXPECT_EQ(made.contains("similar_existing"), similar) << name << ": " << made.dump();
    }
}

TEST_F(CreateVerb, NotesDefaultTheirKindAndAnnotate) {
    auto target = create({{"kind", "concept"}, {"name", "Attention"}});
    // An empty `note_kind` counts as not given, and the first eight characters of an id are enough
    // to name the target.
    auto note = create({{"kind", "note"},
                        {"note_kind", ""},
                        {"content", "looks useful"},
                        {"annotates", {target["id"].get<std::string>().substr(0, 8)}}});
    EXPECT_EQ(note["kind"], "observation");
    // The annotation is stored as an ordinary edge from the note to its target, so it can be
    // listed by source.
    auto edges = call("list", {{"kind", "edge"}, {"source_id", note["id"]}});
    ASSERT_TRUE(edges);
    ASSERT_EQ(edges->size(), 1u);
    EXPECT_EQ((*edges)[0]["relation"], "annotates");
    EXPECT_EQ((*edges)[0]["target_id"], target["id"]);
    EXPECT_EQ(create({{"kind", "insight"}, {"content", "x"}})["kind"], "insight");
}

TEST_F(CreateVerb, EdgesSucceedOrFailOneByOne) {
    auto low = create({{"kind", "concept"}, {"name", "Low"}});
    const std::string low_id = low["id"];
    // An empty list of edges gives no `edges` key at all, rather than an empty one.
    EXPECT_FALSE(create({{"kind", "concept"}, {"name", "Solo"}, {"edges", json::array()}}).contains("edges"));

    auto r = create({{"kind", "concept"},
                     {"name", "High"},
                     {"edges",
                      {{{"target_id", "Low"}, {"relation", "extends"}, {"weight", 1.5}},
                       {{"target_id", "Nowhere"}, {"relation", "extends"}},
                       {{"target_id", "Low"}, {"relation", "likes"}},
                       {{"target_id", "Low"}, {"relation", "competes_with"}, {"weight", 0}},
                       json::array({"Low", "extends", nullptr})}}});
    // Items 0, 1 and 2 fail and items 3 and 4 succeed, yet the record is created. `index` is the
    // position in the request, while `edges` holds the successes alone, so edges[0] is item 3.
    ASSERT_EQ(r["edge_errors"].size(), 3u) << r.dump();
    EXPECT_EQ(
        r["edge_errors"][0].dump(),
        R"({"error":"invalid input: edge weight must be a finite number in [0.0, 1.0], got 1.5","index":0,"relation":"extends","target_id":"Low"})");
    EXPECT_EQ(r["edge_errors"][1]["index"], 1);
    EXPECT_FALSE(r["edge_errors"][1].contains("relation"));
    EXPECT_EQ(r["edge_errors"][2]["relation"], "likes");
    ASSERT_EQ(r["edges"].size(), 2u);
    // A symmetric relation runs from the smaller identifier.
    const std::string high_id = r["id"];
    // Ids differ from run to run, so the expected ends are worked out with min and max.
    const auto& sym = r["edges"][0];
    EXPECT_EQ(sym["source_id"], std::min(low_id, high_id));
    EXPECT_EQ(sym["target_id"], std::max(low_id, high_id));
    EXPECT_EQ(sym["weight"], 0.0);
    EXPECT_EQ(r["edges"][1]["source_id"], high_id);
    // The null weight in the positional item becomes 1.0, whereas the explicit 0 above is kept as
    // 0.0.
    EXPECT_EQ(r["edges"][1]["weight"], 1.0);
}

}  // namespace
}  // namespace vantu::kg
