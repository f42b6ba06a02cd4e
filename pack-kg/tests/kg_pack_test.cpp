/*
 * Checks what the kg pack declares (verbs, kinds, edge rules, help texts) and how its dispatcher
 * answers. The first test reads the static verb table alone; the others build a registry holding
 * the pack over a clone of the fixture's runtime. From there a verb goes either straight to the
 * pack or through the registry.
 */
#include "vantu/pack_kg/kg_pack.hpp"

#include "kg_fixture.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/registry.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

TEST(KgPackTable, VerbsKindsAndRules) {
    const char* names[] = {"create", "get",       "list",     "stats", "update",  "delete", "merge",    "search",
                           "link",   "neighbors", "traverse", "query", "propose", "review", "withdraw", "verbs"};
    auto verbs = kg_verbs();
    // Stops the test on a wrong size, so the loop below never indexes past the 16 names. Names are
    // compared by position, so the table's order matters as well.
    ASSERT_EQ(verbs.size(), 16u);
    std::size_t params = 0;
    for (std::size_t i = 0; i < verbs.size(); ++i) {
        EXPECT_EQ(verbs[i].name, names[i]);
        EXPECT_EQ(verbs[i].visibility, Visibility::Public);
        params += verbs[i].params.size();
    }
    // The sum over all verbs: adding or removing one parameter anywhere changes it.
    EXPECT_EQ(params, 81u);
    EXPECT_EQ(verbs[1].description, "Fetch any record by UUID");
    EXPECT_EQ(verbs[4].category, VerbCategory::Declaration);
    EXPECT_EQ(kg_pack_factory().name(), "kg");
    EXPECT_TRUE(kg_pack_factory().requires_().empty());
}

class KgPackDispatch : public KgRuntimeTest {
protected:
    // The base SetUp comes first because the pack is created from a clone of rt_. Unlike
    // PackPairTest, this does not set the collected edge rules on the runtime or apply schema
    // plans.
    void SetUp() override {
        KgRuntimeTest::SetUp();
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg_pack_factory().create(rt_->clone()));
        auto reg = VerbRegistry::build(std::move(settings));
        ASSERT_TRUE(reg) << reg.error().to_string();
        registry_.emplace(std::move(*reg));
    }
    // Bypasses the registry's own dispatch, so the namespace comes from the context and not from
    // `params`.
    std::expected<json, RuntimeError> call(std::string_view verb, json params) {
        return registry_->packs()[0]->dispatch(verb, std::move(params), *registry_,
                                               DispatchContext{"local", default_actor()});
    }
    std::optional<VerbRegistry> registry_;
};

TEST_F(KgPackDispatch, InlineVerbsAndUnknownNames) {
    const Pack& pack = *registry_->packs()[0];
    EXPECT_EQ(pack.entity_kinds().back(), "resource");
    EXPECT_EQ(pack.note_kinds().front(), "observation");
    ASSERT_EQ(pack.edge_rules().size(), 7u);
    EXPECT_EQ(pack.edge_rules()[0],
              (EdgeRule{EdgeEndpoint::entity("person"), EdgeEndpoint::entity("org"), EdgeRelation::PartOf}));
    EXPECT_EQ(pack.schema_plan().statements.size(), 0u);
    pack.warmup();  // no default model: completes quietly

    EXPECT_EQ(call("stats", json::object())->dump(), R"({"edges":0,"entities":0,"notes":0})");
    auto verbs = call("verbs", {{"category", "assertive"}});
    ASSERT_TRUE(verbs);
    EXPECT_EQ((*verbs)["total"], 8);
    EXPECT_EQ((*verbs)["verbs"][0]["verb"], "get");
    EXPECT_EQ(call("verbs", json::object())->at("total"), 16);
    const RegisteredKinds kinds = registered_kinds(*registry_);
    EXPECT_EQ(kinds.entity_kinds.size(), 9u);
    // "skill" is an alias: it resolves to the registered kind "resource".
    EXPECT_EQ(parse_kind_param("skill", kinds)->granular, "resource");
    // Verb names are matched with their case, unlike the category filter above.
    EXPECT_EQ(call("Stats", json::object()).error().to_string(), "invalid input: kg pack does not handle verb Stats");
}

// The help of `neighbors` names the direction an absent one walks.
TEST_F(KgPackDispatch, NeighborsHelpGivesTheDefaultDirection) {
    auto help = registry_->dispatch("neighbors", {{"help", true}});
    ASSERT_TRUE(help) << help.error().to_string();
    // Points into the reply held by `help`, which must outlive it. Searching by name keeps the
    // test independent of parameter order.
    const json* direction = nullptr;
    for (const json& p : help->at("params"))
        if (p["name"] == "direction") direction = &p;
    ASSERT_NE(direction, nullptr) << help->dump();
    EXPECT_EQ((*direction)["description"],
              "Edge direction: \"outgoing\" | \"incoming\" | \"both\" (default \"outgoing\").");
    EXPECT_EQ((*direction)["required"], false);
}

}  // namespace
}  // namespace vantu::kg
