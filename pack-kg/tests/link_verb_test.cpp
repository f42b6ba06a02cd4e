/*
 * Tests the `link` verb through the kg pack's dispatcher in namespace "local": refusals, relinking
 * and bulk requests. Each test starts with the concepts Alpha and Beta and the document Paper,
 * sends requests by name or UUID, then checks the reply. Edges are read back through the `list`
 * verb, which shows whether a refused request stored anything and how a stored edge differs from
 * the reply.
 */
#include "kg_fixture.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class LinkVerb : public KgDispatchTest {
protected:
    // For requests that must succeed. A failure is recorded and gives a null value, so the test
    // goes on.
    json link(json params) {
        auto r = call("link", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    std::size_t edge_count() { return call("list", {{"kind", "edge"}})->size(); }
    // The order of the ids matters: `a` sorts before `b`, and the test of symmetric pairs expects
    // `a` as the stored source.
    const std::string a = "11111111-0000-4000-8000-000000000001";
    const std::string b = "11111111-0000-4000-8000-000000000002";
    const std::string doc = "11111111-0000-4000-8000-000000000003";
    void SetUp() override {
        KgDispatchTest::SetUp();
        entity(a, "Alpha", 1);
        entity(b, "Beta", 2);
        // The fixture's helper makes concepts only, and the refusal of `contains` needs a document
        // as target.
        Entity d;
        d.id = *parse_uuid(doc);
        d.namespace_ = "local";
        d.kind = "document";
        d.name = "Paper";
        ASSERT_TRUE((*rt_->entity_store("local"))->upsert_entity(d));
    }
};

TEST_F(LinkVerb, SingleEdgeRefusalsInOrder) {
    // The first three cases each supply the field the one before lacked. The fourth has two
    // errors, an unknown relation and a weight of 2; the weight is the one reported, so it is
    // checked first.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "invalid input: link requires source_id (or links for bulk)"},
        {{{"source_id", "Alpha"}}, "invalid input: link requires target_id (or links for bulk)"},
        {{{"source_id", "Alpha"}, {"target_id", "Beta"}}, "invalid input: link requires relation (or links for bulk)"},
        {{{"source_id", "Alpha"}, {"target_id", "Beta"}, {"relation", "likes"}, {"weight", 2}},
         "invalid input: edge weight must be a finite number in [0.0, 1.0], got 2"},
        {{{"source_id", "Alpha"}, {"target_id", doc}, {"relation", "contains"}},
         "invalid input: Invalid relation contains for concept\u2192document. Valid relations: introduced_by"},
        {{{"source_id", "Alpha"},
          {"target_id", "Beta"},
          {"relation", "depends_on"},
          {"dependency_kind", "data"},
          {"metadata", "text"}},
         "invalid input: metadata must be a JSON object"},
    };
    for (const auto& [params, text] : cases) EXPECT_EQ(fail("link", params), text) << params.dump();
    // rfind with position 0 finds the text only at the start, so this pins the prefix and leaves
    // the rest open.
    EXPECT_EQ(fail("link", {{"source_id", "Alpha"}, {"target_id", "Beta"}, {"relation", "x"}, {"wieght", 1}})
                  .rfind("invalid input: bad params: ", 0),
              0u);
    // A record of another namespace is not found.
    entity("11111111-0000-4000-8000-000000000009", "Gamma", 3, "remote");
    EXPECT_NE(
        fail("link", {{"source_id", a}, {"target_id", "11111111-0000-4000-8000-000000000009"}, {"relation", "extends"}})
            .rfind("succeeded", 0),
        0u);
    EXPECT_EQ(edge_count(), 0u);
}

TEST_F(LinkVerb, RelinkingUpdatesInPlaceAndSymmetricPairsAreOrdered) {
    auto first = link({{"source_id", "alpha"},
                       {"target_id", "Beta"},
                       {"relation", "Variant-Of"},
                       {"weight", 0},
                       {"metadata", {{"note", 1}}}});
    EXPECT_EQ(first["relation"], "variant_of");
    // The same source, target and relation update the existing edge: id and creation time stay,
    // the weight goes from 0 to 0.5, and the omitted metadata is cleared, not kept.
    auto again = link({{"source_id", a}, {"target_id", b}, {"relation", "variant_of"}, {"weight", 0.5}});
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["created_at"], first["created_at"]);
    EXPECT_EQ(again["weight"], 0.5);
    EXPECT_TRUE(again["metadata"].is_null());

    // The reply keeps the ends as given, b to a, while the listed edge has `a` as its source.
    auto sym = link({{"source_id", b}, {"target_id", a}, {"relation", "competes_with"}});
    EXPECT_EQ(sym["source_id"], b);
    EXPECT_EQ(sym["target_id"], a);
    auto stored = call("list", {{"kind", "edge"}, {"relations", {"competes_with"}}});
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0]["source_id"], a);
}

TEST_F(LinkVerb, BulkLinksAtomicOrEntryByEntry) {
    // Entry 1 has a target that cannot be found. Entry 3 repeats the pair of entry 2 with the ends
    // swapped, which is the same edge because competes_with is symmetric.
    const json links = {{{"source_id", a}, {"target_id", b}, {"relation", "extends"}},
                        {{"source_id", a}, {"target_id", "Nowhere"}, {"relation", "extends"}},
                        {{"source_id", b}, {"target_id", a}, {"relation", "competes_with"}},
                        {{"source_id", a}, {"target_id", b}, {"relation", "competes_with"}, {"weight", 7}}};
    // Atomic (the default): entry 1's error, and nothing stored.
    EXPECT_EQ(fail("link", {{"links", links}}).rfind("not found: ", 0), 0u) << fail("link", {{"links", links}});
    EXPECT_EQ(edge_count(), 0u);

    // The counts add up: 4 attempted = 2 created + 1 skipped + 1 failed. The repeated pair is
    // skipped, and its weight of 7, which a single link would refuse, is not listed as an error. A
    // `source_id` beside `links` has no effect.
    auto r = link({{"links", links}, {"atomic", false}, {"source_id", "ignored"}});
    EXPECT_EQ(r["attempted"], 4);
    EXPECT_EQ(r["created"], 2);
    EXPECT_EQ(r["skipped"], 1);
    EXPECT_EQ(r["failed"], 1);
    ASSERT_EQ(r["errors"].size(), 1u);
    EXPECT_EQ(r["errors"][0]["index"], 1);
    EXPECT_FALSE(r.contains("edges"));
    EXPECT_EQ(edge_count(), 2u);

    json good = links;
    good.erase(1);
    // Both edges exist already, yet `created` is 2 and the stored total stays 2: the count
    // includes edges updated in place, and `skipped` stands for the repeat within the request.
    auto atomic = link({{"links", good}, {"verbose", true}});
    EXPECT_EQ(atomic.dump().substr(0, 12), R"({"attempted")");
    EXPECT_EQ(atomic["created"], 2);
    EXPECT_EQ(atomic["skipped"], 1);
    EXPECT_EQ(atomic["failed"], 0);
    EXPECT_FALSE(atomic.contains("errors"));
    ASSERT_EQ(atomic["edges"].size(), 2u);
    EXPECT_EQ(atomic["edges"][1]["source_id"], a);
    EXPECT_EQ(edge_count(), 2u);

    // An empty list succeeds with zero counts. `edges` appears when verbose is set, and `errors`
    // appears here because atomic is false.
    EXPECT_EQ(link({{"links", json::array()}}).dump(), R"({"attempted":0,"created":0,"failed":0,"skipped":0})");
    EXPECT_EQ(link({{"links", json::array()}, {"atomic", false}, {"verbose", true}}).dump(),
              R"({"attempted":0,"created":0,"edges":[],"errors":[],"failed":0,"skipped":0})");
    json many = json::array();
    for (int i = 0; i < 1001; ++i) many.push_back({{"source_id", "x"}, {"target_id", "y"}, {"relation", "z"}});
    EXPECT_EQ(fail("link", {{"links", many}}), "invalid input: bulk link limited to 1000 entries per request");
    // The count is checked before any entry is read.
    EXPECT_EQ(fail("link", {{"links", json(1001, json::array())}}),
              "invalid input: bulk link limited to 1000 entries per request");
    // In a bulk entry a missing relation is a "bad params" error, not the "link requires relation"
    // text of a single link.
    EXPECT_EQ(fail("link", {{"links", {{{"source_id", a}, {"target_id", b}}}}}).rfind("invalid input: bad params: ", 0),
              0u);
}

}  // namespace
}  // namespace vantu::kg
