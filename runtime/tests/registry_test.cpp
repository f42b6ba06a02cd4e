/*
 * Tests what the registry makes of a list of packs: which error wins when several apply, the order
 * packs end up in, lookups of verbs, kinds and hooks, and the schema plans. Most tests hand their
 * packs to a small build helper that adds the default settings, and the error tests compare the
 * resulting message word for word. Order matters throughout, because packs are sorted after their
 * requirements and the lookups, kind lists and plans then follow that order. The last test applies
 * the plans to a SQLite database and looks at which tables exist.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "test_packs.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/registry.hpp"

namespace vantu {
namespace {

using namespace vantu::testing;

// Starts from the default settings because they bring a gate, without which the build is refused.
// The packs are moved in, so a list serves for one build only.
std::expected<VerbRegistry, RuntimeError> build(PackList packs) {
    DispatchSettings settings = default_dispatch_settings();
    settings.packs = std::move(packs);
    return VerbRegistry::build(std::move(settings));
}

std::string build_error(PackList packs) {
    auto r = build(std::move(packs));
    // Success gets a text of its own, so a build that should have failed shows up as a readable
    // mismatch, and error() is not called on a result that holds a value.
    return r ? std::string("built") : r.error().to_string();
}

TEST(VerbRegistryBuild, ErrorsInStepOrder) {
    const std::string missing_x = "pack 'a' requires 'x', but 'x' is not in the loaded pack set";
    const std::string missing_y = "pack 'a' requires 'y', but 'y' is not in the loaded pack set";
    struct Case {
        const char* what;
        // A function rather than a finished list, because the build takes the packs over; each
        // case makes its packs when it runs.
        std::function<PackList()> packs;
        std::string error;
    };
    // The cases fix the order of the checks: duplicate pack names, missing requirements, cycles,
    // duplicate note kinds, public verb collisions, and last verbs without a handler. Where a case
    // contains two faults, the one found by the earlier check must be reported. Moving a check in
    // the build therefore changes which message users see and breaks a case here.
    const std::vector<Case> cases = {
        {"duplicate name wins over a missing dependency",
         [] { return packs_of(needing("a", {"zz"}), needing("b"), needing("a")); },
         "pack 'a' registered twice (indices 0 and 2)"},
        {"one missing dependency", [] { return packs_of(needing("a", {"x"})); },
         "missing pack dependency: " + missing_x},
        {"several missing dependencies, declared order",
         [] {
             // b is loaded, so it is left out of the message; x and y stay in the order in which a
             // declares them.
             return packs_of(needing("a", {"x", "b", "y"}), needing("b"));
         },
         "missing pack dependencies: " + missing_x + "; " + missing_y},
        {"missing dependency wins over a cycle",
         [] {
             // a requires itself and also x, so both the cycle check and the missing check would
             // have something to report.
             return packs_of(needing("a", {"a", "x"}));
         },
         "missing pack dependency: " + missing_x},
        {"self requirement",
         [] {
             // A pack that requires itself is a cycle of length one; k, which is also required but
             // has no requirements, does not appear in the path.
             return packs_of(needing("k"), needing("a", {"a", "k"}));
         },
         "circular dependency detected among packs: a -> a"},
        {"cycle wins over a duplicate note kind",
         [] {
             // a leads into the cycle but is not part of it, so the path starts at b. The task
             // kind claimed by both a and b goes unreported, since the kinds are checked later.
             return packs_of(pack({.name = "a", .requires_ = {"b"}, .note_kinds = {"task"}}),
                             pack({.name = "b", .requires_ = {"c"}, .note_kinds = {"task"}}),
                             pack({.name = "c", .requires_ = {"b"}}));
         },
         "circular dependency detected among packs: b -> c -> b"},
        {"duplicate note kind wins over a verb collision",
         [] {
             // Both task and run clash between the two packs, and the kind is reported. memo is
             // declared only by a and causes no error.
             return packs_of(pack({.name = "a", .note_kinds = {"memo", "task"}, .verbs = {verb("run")}}),
                             pack({.name = "b", .note_kinds = {"task"}, .verbs = {verb("run")}}));
         },
         "invalid input: duplicate note kind task: claimed by both a and b"},
        {"verb collision in registry order",
         [] {
             // b is passed first but requires a, so the registry order is a, b, and the message
             // names the packs in that order.
             return packs_of(pack({.name = "b", .requires_ = {"a"}, .verbs = {verb("run")}}),
                             pack({.name = "a", .verbs = {verb("run")}}));
         },
         "verb collision: verb run declared by both pack a and pack b; rename one handler or use "
         "Visibility::Subhandler for internal verbs"},
        {"public verb twice in one table",
         [] {
             // A collision does not need two packs: the same name appears on both sides of the
             // message.
             return packs_of(pack({.name = "a", .verbs = {verb("run"), verb("run")}}));
         },
         "verb collision: verb run declared by both pack a and pack a; rename one handler or use "
         "Visibility::Subhandler for internal verbs"},
        {"verb collision wins over a missing handler",
         [] {
             // keep_unbound adds the second fault, verbs without a handler, which must stay hidden
             // behind the collision.
             return packs_of(pack({.name = "a", .verbs = {verb("run"), verb("run")}, .keep_unbound = true}));
         },
         "verb collision: verb run declared by both pack a and pack a; rename one handler or use "
         "Visibility::Subhandler for internal verbs"},
        {"an internal entry without a handler",
         [] {
             // Internal verbs need a handler too. The run verb of pack a does have one, so the
             // error can only name b.step.
             return packs_of(
                 pack({.name = "a", .verbs = {verb("run")}}),
                 pack({.name = "b", .verbs = {verb("b.step", Visibility::Subhandler)}, .keep_unbound = true}));
         },
         "internal: verb b.step of pack b has no handler"},
    };
    for (const Case& c : cases) EXPECT_EQ(build_error(c.packs()), c.error) << c.what;
}

TEST(VerbRegistryBuild, MutualRequirementReportsOneCycle) {
    const std::string e = build_error(packs_of(needing("a", {"b"}), needing("b", {"a"})));
    // Both packs belong to the cycle, so either may be its starting point; the test accepts both
    // spellings rather than tie the build to one.
    EXPECT_TRUE(e == "circular dependency detected among packs: a -> b -> a" ||
                e == "circular dependency detected among packs: b -> a -> b")
        << e;
}

TEST(VerbRegistryBuild, OrdersPacksAfterTheirRequirements) {
    // Packs keep the order they were given in unless a requirement forces a later place. For c, x,
    // b, a only x and a can go at once, then b, which needs a, then c, which needs b: x, a, b, c.
    // In the case with d the result is b, a, d, because b was passed before a, even though d lists
    // a first.
    const std::vector<std::pair<std::function<PackList()>, std::vector<std::string_view>>> cases = {
        {[] { return packs_of(needing("memory", {"kg"}), needing("kg")); }, {"kg", "memory"}},
        {[] { return packs_of(needing("kg"), needing("memory", {"kg"}), needing("brain", {"kg"})); },
         {"kg", "memory", "brain"}},
        {[] { return packs_of(needing("c", {"b"}), needing("x"), needing("b", {"a"}), needing("a")); },
         {"x", "a", "b", "c"}},
        {[] {
             return packs_of(needing("d", {"a", "b"}), needing("b"), needing("a"));
         },
         {"b", "a", "d"}},
        {[] { return PackList{}; }, {}},
    };
    for (const auto& [packs, order] : cases) {
        auto r = build(packs());
        // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
        // called on a successful build.
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(names_of(*r), order);
    }
}

TEST(VerbRegistryBuild, SubhandlersMayShareNames) {
    // Neither pair collides: x.step is internal in both packs, and run is public in a but internal
    // in b. Two public declarations would be refused.
    auto r = build(packs_of(
        pack({.name = "a", .verbs = {verb("x.step", Visibility::Subhandler), verb("run")}}),
        pack({.name = "b", .verbs = {verb("x.step", Visibility::Subhandler), verb("run", Visibility::Subhandler)}})));
    ASSERT_TRUE(r) << r.error().to_string();
    // Lookup takes the first entry in registry order, internal ones included.
    EXPECT_EQ(r->find_verb("x.step")->pack->name(), "a");
    // Of the four entries only the run verb of a is public, so the internal run of b must not show
    // up here.
    ASSERT_EQ(r->public_verbs().size(), 1u);
    EXPECT_EQ(r->public_verbs()[0].pack, "a");
}

TEST(VerbRegistryBuild, RefusesSettingsWithoutGate) {
    DispatchSettings settings = default_dispatch_settings();
    // Only the gate is taken away. Default settings without packs do build, as the tests using an
    // empty list show, so the refusal must come from the missing gate.
    settings.gate = nullptr;
    EXPECT_FALSE(VerbRegistry::build(std::move(settings)));
}

TEST(VerbRegistry, DefaultSettings) {
    const DispatchSettings s = default_dispatch_settings();
    EXPECT_TRUE(s.packs.empty());
    EXPECT_EQ(s.default_namespace, "local");
    ASSERT_TRUE(s.gate);
    EXPECT_EQ(s.gate->name(), "AllowAllGate");
    EXPECT_FALSE(s.audit_store);
}

// Static storage lets verb definitions refer to this table after catalogue_packs has returned. The
// last value of an entry says whether the parameter is required.
constexpr ParamDef kRecallParams[] = {
    {"query", "string", "what to look for", true},
    {"limit", "integer", "most results", false},
};

// memory is listed first but requires kg, so the verbs of kg come first in the registry. The
// expected list of available verbs depends on this, and memory.recall_fuse stays out of it as an
// internal verb.
PackList catalogue_packs() {
    return packs_of(pack({.name = "memory",
                          .requires_ = {"kg"},
                          .verbs = {VerbDef{"memory.recall", "Recall memories", kRecallParams, VerbCategory::Assertive},
                                    VerbDef{"memory.recall_fuse",
                                            "Fuse ranked lists",
                                            {},
                                            VerbCategory::Assertive,
                                            Visibility::Subhandler}}}),
                    pack({.name = "kg",
                          .verbs = {VerbDef{"create", "Create a record", {}, VerbCategory::Declaration},
                                    VerbDef{"get", "Get a record", {}, VerbCategory::Assertive}}}));
}

TEST(VerbRegistry, DescribeVerb) {
    auto r = build(catalogue_packs());
    ASSERT_TRUE(r);
    // The whole dumped text is compared, which works because nlohmann::json keeps object keys in
    // alphabetical order.
    EXPECT_EQ(r->describe_verb("memory.recall")->dump(),
              R"({"category":"Assertive","description":"Recall memories","pack":"memory","params":[)"
              R"({"description":"what to look for","name":"query","required":true,"type":"string"},)"
              R"({"description":"most results","name":"limit","required":false,"type":"integer"}],)"
              R"("verb":"memory.recall"})");
    EXPECT_EQ(r->describe_verb("create")->dump(),
              R"({"category":"Declaration","description":"Create a record","pack":"kg","params":[],"verb":"create"})");
    // An internal verb can be described as well. Its description carries three members that public
    // verbs do not have: callable_via_mcp, note and visibility.
    EXPECT_EQ(r->describe_verb("memory.recall_fuse")->dump(),
              R"({"callable_via_mcp":false,"category":"Assertive","description":"Fuse ranked lists",)"
              R"("note":"This is an internal subhandler. Calling it via the MCP request surface returns permission )"
              R"(denied. It can only be invoked by internal runtime callers.","pack":"memory","params":[],)"
              R"("verb":"memory.recall_fuse","visibility":"internal"})");

    // Unknown verbs list the public verbs in registry order.
    EXPECT_EQ(r->describe_verb("Create").error().to_string(),
              "invalid input: unknown verb Create; available: create, get, memory.recall");
    // An empty pack list is valid input. The error for an unknown verb then simply ends after
    // "available: ".
    auto empty = build({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->public_verbs().empty());
    EXPECT_EQ(empty->describe_verb("get").error().to_string(), "invalid input: unknown verb get; available: ");
}

TEST(VerbRegistry, KindsHooksRulesAndRequirements) {
    // Supplies edge rules, which the packs made by the helper here do not declare. The accessors
    // return views into the members, so these are filled in before the pack is handed to the
    // build.
    struct RulesPack final : public Pack {
        std::string_view pack_name;
        std::vector<EdgeRule> rules;
        std::vector<std::string_view> reqs;
        std::string_view name() const override { return pack_name; }
        std::span<const VerbDef> verbs() const override { return {}; }
        std::span<const EdgeRule> edge_rules() const override { return rules; }
        std::span<const std::string_view> requires_() const override { return reqs; }
        const Runtime& runtime() const override { return detached_runtime(); }
    };
    auto rules_pack = std::make_unique<RulesPack>();
    rules_pack->pack_name = "links";
    rules_pack->reqs = {"kg"};
    rules_pack->rules = {EdgeRule{EdgeEndpoint::note("task"), EdgeEndpoint::note("task"), EdgeRelation::DependsOn},
                         EdgeRule{EdgeEndpoint::entity("person"), EdgeEndpoint::note("task"), EdgeRelation::Contains}};

    auto r = build(packs_of(
        std::move(rules_pack),
        pack({.name = "gtd", .requires_ = {"kg"}, .note_kinds = {"task"}, .hook_kinds = {"task"}}),
        // Declares "task" as an entity kind without a hook: the walk goes on.
        pack({.name = "kg",
              .note_kinds = {"observation", "insight"},
              .entity_kinds = {"concept", "task", "person"},
              .hook_kinds = {"person", "stray"}}),
        pack({.name = "memo", .requires_ = {"kg"}, .note_kinds = {"memory", "memory"}, .entity_kinds = {"concept"}})));
    ASSERT_TRUE(r) << r.error().to_string();
    // The other three packs all require kg, so it moves from third to first place while they keep
    // their given order.
    EXPECT_EQ(names_of(*r), (std::vector<std::string_view>{"kg", "links", "gtd", "memo"}));

    // Kinds follow the registry order and repeats are listed once. memo names memory twice without
    // an error, because only a claim by two different packs is refused for note kinds. Entity
    // kinds are looser: concept is declared by both kg and memo and still builds.
    EXPECT_EQ(r->registered_note_kinds(), (std::vector<std::string_view>{"observation", "insight", "task", "memory"}));
    EXPECT_EQ(r->registered_entity_kinds(), (std::vector<std::string_view>{"concept", "task", "person"}));

    ASSERT_TRUE(r->hook_for_kind("task"));
    EXPECT_EQ(r->hook_for_kind("task")->debug_name(), "gtd:task");
    ASSERT_TRUE(r->hook_for_kind("person"));
    EXPECT_EQ(r->hook_for_kind("person")->debug_name(), "kg:person");
    EXPECT_FALSE(r->hook_for_kind("stray"));  // handed out only for declared kinds
    // Kinds are matched with their case, so Task is not task.
    EXPECT_FALSE(r->hook_for_kind("Task"));

    const auto rules = r->collect_edge_rules();
    // Only links declares rules, and they come back in the order it declared them.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].relation, EdgeRelation::DependsOn);
    EXPECT_EQ(rules[1].source, EdgeEndpoint::entity("person"));

    ASSERT_TRUE(pack_requires_by_name(*r, "gtd"));
    EXPECT_EQ(std::vector<std::string_view>(pack_requires_by_name(*r, "gtd")->begin(),
                                            pack_requires_by_name(*r, "gtd")->end()),
              std::vector<std::string_view>{"kg"});
    // A loaded pack without requirements gives an empty list, while a name that is not loaded
    // gives no value at all; callers must keep the two apart.
    EXPECT_TRUE(pack_requires_by_name(*r, "kg")->empty());
    EXPECT_FALSE(pack_requires_by_name(*r, "nope"));

    const auto plans = r->collect_schema_plans();
    // There is one plan for each pack, even when it has no statements to run.
    ASSERT_EQ(plans.size(), 4u);
    for (const auto& plan : plans) EXPECT_TRUE(plan.statements.empty());
}

TEST(Pack, DefaultsDeclareNothing) {
    // Overrides just name, verbs and runtime, so every other answer checked below comes from the
    // base class.
    struct Bare final : public Pack {
        std::string_view name() const override { return "bare"; }
        std::span<const VerbDef> verbs() const override { return {}; }
        const Runtime& runtime() const override { return detached_runtime(); }
    } bare;
    EXPECT_TRUE(bare.note_kinds().empty());
    EXPECT_TRUE(bare.entity_kinds().empty());
    EXPECT_TRUE(bare.edge_rules().empty());
    EXPECT_TRUE(bare.requires_().empty());
    EXPECT_TRUE(bare.lifecycles().empty());
    EXPECT_FALSE(bare.hook_for("task"));
    EXPECT_TRUE(bare.schema_plan().pack.empty());
    EXPECT_TRUE(bare.schema_plan().statements.empty());
    auto registry = build({});
    // The default dispatch refuses a verb with an error that names both the pack and the verb,
    // rather than ignoring the call.
    EXPECT_EQ(bare.dispatch("x.y", {}, *registry, {}).error().to_string(),
              "invalid input: bare pack does not handle verb x.y");
}

// Counts matching rows in sqlite_master; table names are unique there, so the count is 0 or 1. The
// writer is held until the function returns.
bool table_exists(Pool& pool, const std::string& table) {
    auto writer = pool.lock_writer();
    // Not an ASSERT, because that returns without a value and so works only in functions returning
    // void.
    EXPECT_TRUE(writer);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(writer->connection(), "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1", -1,
                       &stmt, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the name.
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    // Read before sqlite3_finalize, which destroys the statement and its current row.
    const bool found = sqlite3_column_int(stmt, 0) == 1;
    sqlite3_finalize(stmt);
    return found;
}

TEST(VerbRegistry, ApplySchemaPlansSkipsFailingPlans) {
    auto pool = open_default_pool();
    ASSERT_TRUE(pool);
    // late is passed first but requires first, so its plan is applied after the failing one;
    // otherwise its table would prove nothing about carrying on. The failing statement is the
    // unfinished CREATE TABLE for first_c, which is a syntax error. The entry before it holds two
    // statements in one text, and both must run.
    auto r = build(packs_of(pack({.name = "late", .requires_ = {"first"}, .schema = {"CREATE TABLE late_t(x)"}}),
                            pack({.name = "first",
                                  .schema = {"CREATE TABLE first_a(x); CREATE TABLE first_b(x)",
                                             "CREATE TABLE first_c(", "CREATE TABLE first_d(x)"}}),
                            pack({.name = "empty", .requires_ = {"first"}})));
    ASSERT_TRUE(r);
    // Must exist before the plans are applied, or the warning would not be captured.
    LogCapture log("warn");
    r->apply_schema_plans(**pool);

    // Tables made before the failure remain: the error ends the plan but does not undo its earlier
    // statements.
    EXPECT_TRUE(table_exists(**pool, "first_a"));
    EXPECT_TRUE(table_exists(**pool, "first_b"));
    EXPECT_FALSE(table_exists(**pool, "first_d"));  // after the failure
    EXPECT_TRUE(table_exists(**pool, "late_t"));    // the next plan still runs
    const auto lines = log.containing("failed to apply pack schema plan at startup (non-fatal)");
    // One failing plan gives one warning, although two of its tables are missing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN vantu_runtime::pack:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("pack=first"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vantu
