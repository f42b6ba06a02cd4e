/*
 * Pins down the GTD pack below the verb level: the tables it hands to the runtime, the task
 * model's rules for status, priority and due dates, and the lookup that turns an id or prefix into
 * a task. The surface and model tests work on values alone, while the ordering and lookup tests
 * write notes through the shared fixture and read them back. Status text links these parts:
 * aliases in requests are normalized first, and a stored status that is no string reads as inbox.
 */
#include <fmt/format.h>

#include "gtd_fixture.hpp"
#include "vantu/pack_gtd/task_lookup.hpp"
#include "vantu/pack_gtd/task_model.hpp"

namespace vantu::gtd {
namespace {

using nlohmann::json;

TEST(GtdPackSurface, VerbTableLifecycleAndHooks) {
    const std::pair<const char*, VerbCategory> verbs[] = {
        {"gtd.assign", VerbCategory::Directive},       {"gtd.next", VerbCategory::Assertive},
        {"gtd.complete", VerbCategory::Declaration},   {"gtd.tasks", VerbCategory::Assertive},
        {"gtd.transition", VerbCategory::Declaration},
    };
    // Entries are compared by position, so reordering the verbs fails here too. Index 2 further
    // down is gtd.complete.
    auto table = gtd_verbs();
    ASSERT_EQ(table.size(), 5u);
    std::size_t params = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, verbs[i].first);
        EXPECT_EQ(table[i].category, verbs[i].second);
        EXPECT_EQ(table[i].visibility, Visibility::Public);
        params += table[i].params.size();
    }
    EXPECT_EQ(params, 21u);
    EXPECT_EQ(table[2].params[2].description, "Terminal status: \"done\" (default) or \"cancelled\".");

    GtdPack pack(Runtime(RuntimeConfig{}, std::make_shared<RuntimeShared>()));
    for (const char* kind : {"Task", "todo", "issue", ""}) EXPECT_EQ(pack.hook_for(kind), nullptr) << kind;
    auto hook = pack.hook_for("task");
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->debug_name(), "TaskHook");
    EXPECT_EQ(pack.requires_().size(), 1u);
    EXPECT_EQ(gtd_pack_factory().requires_()[0], "kg");
    ASSERT_EQ(pack.edge_rules().size(), 1u);
    EXPECT_EQ(pack.edge_rules()[0],
              (EdgeRule{EdgeEndpoint::note("task"), EdgeEndpoint::note("task"), EdgeRelation::DependsOn}));
    EXPECT_EQ(pack.schema_plan().pack, "gtd");
    EXPECT_EQ(pack.schema_plan().statements.size(), 7u);

    const NoteLifecycle& life = pack.lifecycles()[0];
    EXPECT_EQ(life.status_property, "kind_status");
    // The 23 moves are 6 out of inbox, 5 out of next, and 4 each out of active, waiting and
    // someday; done and cancelled add none.
    ASSERT_EQ(life.transitions.size(), 23u);
    for (const auto& [from, to] : life.transitions) {
        EXPECT_FALSE(is_terminal_status(from)) << from;
        EXPECT_NE(to, "inbox");
        // The lifecycle and the per-status target lists agree.
        auto targets = allowed_targets(from);
        EXPECT_NE(std::find(targets.begin(), targets.end(), to), targets.end()) << from << ">" << to;
    }
}

TEST(GtdPackSurface, LoadingWithoutKgIsRefused) {
    PackList packs;
    Runtime rt(RuntimeConfig{}, std::make_shared<RuntimeShared>());
    // The gtd factory is the sole one on offer, so its "kg" requirement cannot be met.
    const PackFactory* factories[] = {&gtd_pack_factory()};
    auto r = instantiate_packs({"gtd"}, rt, packs, factories);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), R"(MissingDependency { pack: "gtd", dep: "kg" })");
}

TEST(TaskModel, StatusesPrioritiesAndDueDates) {
    const std::pair<const char*, const char*> statuses[] = {
        {"in-progress", "active"},
        {"todo", "inbox"},
        {"finished", "done"},
        {"on_hold", "waiting"},
        {"maybe", "someday"},
        {"Done", "Done"},
        {"", ""},
    };
    // Text that is no alias, such as "Done" or the empty string, comes back unchanged. Normalizing
    // therefore does not validate; is_valid_task_status must still judge the value.
    for (const auto& [in, out] : statuses) EXPECT_EQ(normalize_task_status(in), out);
    EXPECT_TRUE(is_valid_task_status("todo"));
    EXPECT_FALSE(is_valid_task_status("Done"));
    EXPECT_FALSE(is_valid_task_status(""));
    // Targets are keyed by canonical status, so an alias has to be normalized before this call or
    // it seems to have no moves.
    EXPECT_TRUE(allowed_targets("todo").empty());

    const std::pair<const char*, double> priorities[] = {{"p0", 1.0},  {"P1", 0.75}, {"p2", 0.5},
                                                         {"p3", 0.25}, {"p4", 0.5},  {"", 0.5}};
    // Unknown text gets 0.5, the weight of p2, whereas is_valid_priority refuses it. Comparing
    // doubles exactly works because these weights are binary fractions.
    for (const auto& [p, w] : priorities) EXPECT_EQ(priority_salience(p), w) << p;
    EXPECT_TRUE(is_valid_priority("P1"));
    for (const char* bad : {"", "p4", "high", " p1"}) EXPECT_FALSE(is_valid_priority(bad)) << bad;

    const std::pair<const char*, const char*> dues[] = {
        {"2026-06-01", "2026-06-01T00:00:00+00:00"},
        {"2026-06-01T09:30:00+02:00", "2026-06-01T07:30:00+00:00"},
        {"2026-06-01T00:00:00.5Z", "2026-06-01T00:00:00.500+00:00"},
        {"2026-06-01t00:00:00.000001z", "2026-06-01T00:00:00.000001+00:00"},
        {"2026-06-01 23:30:00-01:00", "2026-06-02T00:30:00+00:00"},
    };
    // Times are converted to UTC: 23:30 at -01:00 becomes 00:30 on the next day. A bare date means
    // midnight; a fraction of .5 prints three digits, a microsecond six.
    for (const auto& [in, out] : dues) {
        auto r = parse_due(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, out);
    }
    // A time without an offset is refused instead of being taken as UTC, and 30 February shows
    // that the calendar is checked, not just the shape.
    for (const char* bad : {"2026-06-01T00:00:00", "2026-06-01x", "2026-02-30", "tomorrow", ""}) {
        auto r = parse_due(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(
            r.error().to_string(),
            "invalid input: due must be ISO-8601 (e.g., 2026-06-01T00:00:00Z or 2026-06-01); got " + quoted_text(bad));
    }
}

TEST(TaskModel, ViewOfBareAndOddNotes) {
    Note n;
    n.id = *parse_uuid("0123456789abcdef0123456789abcdef");
    n.namespace_ = "local";
    n.kind = "task";
    // A name of blanks alone yields the placeholder title "[task]", while " a " further down keeps
    // its spaces.
    n.name = "   ";
    n.created_at = 1780299000000000;
    n.updated_at = 1780299000000001;
    EXPECT_EQ(
        task_json(n).dump(),
        R"({"assignee":null,"context_entity_id":null,"created_at":"2026-06-01T07:30:00.000000Z","due":null,)"
        R"("full_id":"01234567-89ab-cdef-0123-456789abcdef","id":"01234567","kind":"task","namespace":"local",)"
        R"("priority":"p2","properties":{},"status":"inbox","title":"[task]","updated_at":"2026-06-01T07:30:00.000001Z"})");
    n.name = " a ";
    // The view reads the numeric status as inbox but passes `properties` on untouched, so inbox
    // and 3 both appear. The numeric assignee is copied through as it is.
    n.properties = json{{"status", 3}, {"priority", "P0"}, {"assignee", 7}};
    const json view = task_json(n);
    EXPECT_EQ(view["status"], "inbox");
    EXPECT_EQ(view["properties"]["status"], 3);
    EXPECT_EQ(view["priority"], "P0");
    EXPECT_EQ(view["assignee"], 7);
    EXPECT_EQ(view["title"], " a ");
}

class TaskOrdering : public GtdTest {};

TEST_F(TaskOrdering, PriorityThenNewestThenId) {
    const std::vector<std::pair<json, std::int64_t>> tasks = {
        {"p3", 1}, {"P0", 2}, {"high", 3}, {"p1", 4}, {"p1", 5}, {nullptr, 3}, {2, 9}, {" p1", 1},
    };
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Alternating next and active shows that both statuses share one ranking.
        json props{{"status", i % 2 ? "next" : "active"}};
        if (!tasks[i].first.is_null()) props["priority"] = tasks[i].first;
        raw_note(fmt::format("00000000-0000-4000-8000-00000000000{}", i + 1), "task", props, tasks[i].second);
    }
    auto listed = call("gtd.next", json::object());
    ASSERT_TRUE(listed) << listed.error().to_string();
    // In the p2 group, 7 leads with time 9, then 3 and 6 share time 3 and fall back to the lower
    // id, and 8 ends it with time 1.
    std::string order;
    for (const auto& t : *listed) order += t["full_id"].get<std::string>().back();
    // p0; p1 newest first; p2 ranks (high, none, number, " p1") by time then id; p3.
    EXPECT_EQ(order, "25473681");
}

class TaskLookup : public GtdTest {};

TEST_F(TaskLookup, FullIdsPrefixesAndRefusals) {
    const std::string id = task({{"title", "a"}});
    const std::string prefix = id.substr(0, 8);
    std::string upper = prefix;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {id, upper, "{" + id + "}", "urn:uuid:" + id}) {
        auto found = get_task_note(*rt_, "local", text);
        ASSERT_TRUE(found) << text << ": " << found.error().to_string();
        EXPECT_EQ(format_uuid(found->note.id), id);
        EXPECT_EQ(found->status, "inbox");
    }
    raw_note("aaaaaaaa000040008000000000000001", "memory", json::object(), 1);
    raw_note("bbbbbbbb000040008000000000000001", "task", json{{"status", 5}}, 1);
    raw_note("cccccccc000040008000000000000001", "task", json{{"status", "next"}}, 1, "other");
    // An entity and a task share this prefix on purpose, for the ambiguous case.
    entity("dddddddd-0000-4000-8000-000000000001", "e", 1);
    raw_note("dddddddd000040008000000000000002", "task", json::object(), 1);
    const std::pair<std::string, std::string> cases[] = {
        {"1234567", R"(invalid input: invalid UUID (expected full UUID or 8+ hex prefix): "1234567")"},
        {"1234567g", R"(invalid input: invalid UUID (expected full UUID or 8+ hex prefix): "1234567g")"},
        {"eeeeeeee", R"(invalid input: no record matches prefix: "eeeeeeee")"},
        {"00000000-0000-4000-8000-000000000009", "not found: 00000000-0000-4000-8000-000000000009"},
        {"aaaaaaaa", R"(invalid input: expected kind="task", got "memory")"},
        {"cccccccc-0000-4000-8000-000000000001", "not found: cccccccc-0000-4000-8000-000000000001"},
        {"cccccccc", R"(invalid input: no record matches prefix: "cccccccc")"},
        {"dddddddd", "ambiguous prefix dddddddd: matches dddddddd, dddddddd"},
    };
    // A prefix needs eight hex digits. It is resolved across record types before the kind is
    // checked, so dddddddd is ambiguous although one of its two matches is no task. A record in
    // "other" looks the same as an absent one.
    for (const auto& [text, message] : cases) {
        auto r = get_task_note(*rt_, "local", text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), message) << text;
    }
    auto odd = get_task_note(*rt_, "local", "bbbbbbbb");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, "inbox");
    // A deleted note must drop out of prefix resolution as well.
    ASSERT_TRUE(delete_note(*rt_, "local", *parse_uuid(id), false));
    EXPECT_EQ(get_task_note(*rt_, "local", prefix).error().to_string(),
              "invalid input: no record matches prefix: \"" + prefix + "\"");
}

}  // namespace
}  // namespace vantu::gtd
