/*
 * Checks the knowledge pack from the outside: its verb catalogue, its dependency on the kg pack,
 * and how it picks a verb and reads parameters. Calls take two routes: ok and fail go through the
 * registry, while pack_call goes straight to the pack's dispatcher and so shows what the pack
 * itself accepts. Both routes must give the same style of error text.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

using KnowledgePackTest = KnowledgeTest;

// The order of the names is checked too, and the spot checks after the loop rely on it because
// they pick verbs by position.
TEST_F(KnowledgePackTest, CatalogueListsTheEighteenVerbs) {
    const std::vector<std::string> names = {
        "knowledge.upsert_atoms", "knowledge.upsert_domains", "knowledge.get",        "knowledge.list",
        "knowledge.delete_atoms", "knowledge.stats",          "knowledge.index",      "knowledge.fold",
        "knowledge.search",       "knowledge.suggest",        "knowledge.compose",    "knowledge.edit",
        "knowledge.import",       "knowledge.challenge",      "knowledge.adjudicate", "knowledge.learn",
        "knowledge.cite",         "knowledge.topic"};
    const auto verbs = knowledge_verbs();
    // The assertion stops the test on a size mismatch, so the loop can't read past the end of
    // names.
    ASSERT_EQ(verbs.size(), names.size());
    for (std::size_t i = 0; i < verbs.size(); ++i) {
        EXPECT_EQ(verbs[i].name, names[i]);
        EXPECT_EQ(verbs[i].visibility, Visibility::Public);
        EXPECT_NE(verbs[i].handler, nullptr);
    }
    EXPECT_EQ(verbs[0].description, "Bulk insert or update knowledge atoms by slug");
    EXPECT_EQ(verbs[0].category, VerbCategory::Commissive);
    EXPECT_EQ(verbs[3].params[0].description, "Filter: \"atom\" | \"domain\" (default: atom)");
    EXPECT_EQ(verbs[5].params.size(), 0u);
    EXPECT_EQ(verbs[8].params.size(), 11u);
    EXPECT_EQ(verbs[14].params[2].description, "\"accept\" (mark verified) or \"reject\" (mark reviewed)");
    EXPECT_EQ(verbs[16].params[0].type, "uuid");
    EXPECT_EQ(verbs[17].category, VerbCategory::Assertive);

    // The fixture creates the knowledge pack second, after kg, hence index 1.
    const auto& pack = *registry_->packs()[1];
    EXPECT_EQ(pack.name(), "knowledge");
    ASSERT_EQ(pack.requires_().size(), 1u);
    EXPECT_EQ(pack.requires_()[0], "kg");
    EXPECT_EQ(knowledge_pack_factory().name(), "knowledge");
}

TEST_F(KnowledgePackTest, KnowledgeNeedsTheGraphPack) {
    const PackFactory* factories[] = {&kg::kg_pack_factory(), &knowledge_pack_factory()};
    PackList out;
    // Both factories are on offer, but only the requested names count: a required pack is not
    // added on its own. A refused load leaves the output list empty, so the same list can be used
    // for the next attempt.
    auto refused = instantiate_packs({"knowledge"}, rt_->clone(), out, factories);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PackLoadError::missing_dependency("knowledge", "kg"));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(instantiate_packs({"kg", "knowledge"}, rt_->clone(), out, factories));
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(KnowledgePackTest, DispatcherMatchesFullNamesExactly) {
    // A different case, a missing prefix and an unknown verb are all refused with the same
    // message, which repeats the verb as it was given.
    for (std::string verb : {"knowledge.GET", "get", "knowledge.nope"}) {
        auto r = pack_call(verb, json{{"id", "x"}});
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().to_string(), "invalid input: knowledge pack does not handle verb " + verb);
    }
}

TEST_F(KnowledgePackTest, ParametersFollowOneReadingRule) {
    // stats reads nothing, whatever arrives.
    for (json params : {json::object(), json("text"), json(5)}) {
        auto r = pack_call("knowledge.stats", params);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ((*r)["total_atoms"], 0);
    }
    EXPECT_EQ(fail("knowledge.get", json::object()), "invalid input: bad params: missing field `id`");
    EXPECT_EQ(fail("knowledge.get", json{{"id", 5}}),
              "invalid input: bad params: invalid type: integer `5`, expected a string");
    // The unknown member is ignored, so the call gets as far as the lookup and fails there as not
    // found, not as bad input.
    auto not_found = pack_call("knowledge.get", json{{"id", "nope"}, {"extra", true}});
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().kind(), RuntimeError::Kind::NotFound);
    EXPECT_EQ(not_found.error().to_string(), "not found: atom or domain not found: nope");
    // The array form fills members by position.
    ok("knowledge.upsert_atoms", json{{"atoms", {{{"slug", "a"}, {"name", "A"}}}}});
    auto got = pack_call("knowledge.get", json::array({"a"}));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["slug"], "a");
    // A bare string is not taken as a one-element array; parameters must be an object or an array.
    auto wrong_shape = pack_call("knowledge.get", json("a"));
    ASSERT_FALSE(wrong_shape);
    EXPECT_EQ(wrong_shape.error().to_string(),
              "invalid input: bad params: invalid type: string \"a\", expected struct GetParams");
    EXPECT_EQ(fail("knowledge.delete_atoms", json{{"ids", {"a"}}, {"cascade", "yes"}}),
              "invalid input: bad params: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace vantu::knowledge
