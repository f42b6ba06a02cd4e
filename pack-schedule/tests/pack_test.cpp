// The pack's surface: its verb table, kinds, requirements, index and routing.
#include <vector>

#include "schedule_fixture.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"

namespace vantu::schedule {
namespace {

// Pins the texts and order that callers see; the lookups by index below rely on the order of names
// compared first.
TEST(SchedulePackSurface, DeclaresItsVerbsKindAndRequirement) {
    std::vector<std::string> names;
    for (const auto& v : schedule_verbs()) names.emplace_back(v.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"schedule.remind", "schedule.schedule", "schedule.agenda", "schedule.cancel"}));
    const auto verbs = schedule_verbs();
    EXPECT_EQ(verbs[0].category, VerbCategory::Commissive);
    EXPECT_EQ(verbs[1].category, VerbCategory::Commissive);
    EXPECT_EQ(verbs[2].category, VerbCategory::Assertive);
    EXPECT_EQ(verbs[3].category, VerbCategory::Declaration);
    // Nothing runs a scheduled action: the texts say that it is stored only.
    EXPECT_EQ(verbs[1].description,
              "Record a verb call with a trigger time. The action is stored, not run: nothing in the system fires "
              "scheduled events.");
    EXPECT_EQ(verbs[1].params[0].description,
              "Verb call to record with the trigger time (e.g. \"schedule.remind(content=\\\"hello\\\")\"); it is "
              "stored as text and never run. Must not be empty.");

    const auto& factory = schedule_pack_factory();
    EXPECT_EQ(factory.name(), "schedule");
    // The size must be certain before element 0 is read.
    ASSERT_EQ(factory.requires_().size(), 1u);
    EXPECT_EQ(factory.requires_()[0], "kg");
}

// Both factories are on offer, but only the names in the list are loaded: a missing dependency is
// an error and is not pulled in by itself.
TEST(SchedulePackSurface, NeedsTheGraphPack) {
    std::vector<const PackFactory*> factories{&kg::kg_pack_factory(), &schedule_pack_factory()};
    auto alone = resolve_pack_factories({"schedule"}, factories);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), PackLoadError::missing_dependency("schedule", "kg"));
    EXPECT_TRUE(resolve_pack_factories({"kg", "schedule"}, factories));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SchedulePackTest : public ScheduleTest {};

TEST_F(SchedulePackTest, IndexSurvivesASecondStart) {
    // The first start has already created the index, so a plain CREATE INDEX would fail on this
    // one.
    reopen();  // the plan runs again on the same file
    auto reader = rt_->sql_access()->reader();
    ASSERT_TRUE(reader);
    auto rows = (*reader)->query_all(SqlStatement{
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_schedule_trigger'", {}, std::nullopt});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
}

TEST_F(SchedulePackTest, HelpDescribesAndUnknownVerbsAreRefused) {
    // The help flag answers with the verb's description even though the required id is absent.
    auto help = ok("schedule.cancel", {{"help", true}});
    EXPECT_NE(help.dump().find("Full UUID of the scheduled event to cancel."), std::string::npos) << help.dump();

    // The fixture loads kg first, so the schedule pack is at position 1. Calling it directly skips
    // the registry's choice of pack, and the refusal comes from SchedulePack::unhandled.
    const auto& pack = *registry_->packs()[1];
    auto r =
        pack.dispatch("schedule.fire", nlohmann::json::object(), *registry_, DispatchContext{"local", default_actor()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: schedule pack does not handle verb \"schedule.fire\"");
}

}  // namespace
}  // namespace vantu::schedule
