/*
 * Drives the GTD verbs end to end: a request goes in, and the tests compare the reply with the
 * stored note, its edges and its audit rows. Tasks are made by gtd.assign or the graph's `create`,
 * moved by gtd.transition, gtd.complete or the graph's `update`, and listed by gtd.next and
 * gtd.tasks. States that the verbs would refuse to create, and large numbers of tasks, are written
 * straight to the store. A status change and its audit row belong together, so the two are checked
 * side by side.
 */
#include "gtd_fixture.hpp"
#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/pack_gtd/task_hook.hpp"
#include <fmt/format.h>

#include "vantu/types/log.hpp"

namespace vantu::gtd {
namespace {

using nlohmann::json;

// Adds a bulk writer to the shared fixture for tests that need many tasks. It writes to the store
// directly, past the checks and defaults of gtd.assign.
class GtdVerbs : public GtdTest {
public:
    // `count` task notes with random ids, created at `first`, `first` + 1, ...
    void bulk_tasks(int count, const json& props, std::int64_t first) {
        std::vector<Note> notes;
        for (int i = 0; i < count; ++i) {
            Note n;
            n.id = new_uuid_v4();
            n.namespace_ = "local";
            n.kind = "task";
            // This is the status of the note record, separate from the task status in
            // `properties`. A task that gtd.assign puts into inbox has "active" here too.
            n.status = "active";
            n.content = "c";
            // With null the properties stay unset, and such a task reads as inbox with priority
            // p2.
            if (!props.is_null()) n.properties = props;
            // Distinct, rising times keep newest-first listings predictable: with `first` 2 and a
            // count of 500, the last task is at 501.
            n.created_at = n.updated_at = first + i;
            notes.push_back(std::move(n));
        }
        // A failed ASSERT returns from this helper alone; the calling test would run on and meet
        // the lack of tasks in its own checks.
        ASSERT_TRUE((*rt_->note_store("local"))->upsert_notes(std::move(notes)));
    }
};

TEST_F(GtdVerbs, AssignDefaultsAndFullForm) {
    // With nothing but a title, status and priority are filled in and the content falls back to
    // the title. Salience follows from the priority: p2 gives 0.5 here, P1 gives 0.75 below.
    auto r = call("gtd.assign", {{"title", "Write report"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["properties"], (json{{"status", "inbox"}, {"priority", "p2"}}));
    EXPECT_EQ((*r)["title"], "Write report");
    EXPECT_EQ((*r)["kind"], "task");
    auto stored = (*rt_->note_store("local"))->get_note(*parse_uuid((*r)["full_id"].get<std::string>()));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->content, "Write report");
    EXPECT_EQ((*stored)->salience, 0.5);
    EXPECT_EQ((*stored)->status, "active");

    const std::string dep = task({{"title", "dep"}});
    entity("eeeeeeee-0000-4000-8000-000000000001", "topic", 1);
    // Loose forms must be stored as canonical ones: "in-progress" as active, "P1" as p1, 09:30 at
    // +02:00 as 07:30 UTC, and the undashed upper-case entity id in lower case with dashes. The
    // title keeps its blanks. An empty description counts as given, so the content becomes empty
    // instead of falling back to the title.
    r = call("gtd.assign", {{"title", " t "},
                            {"description", ""},
                            {"status", "in-progress"},
                            {"priority", "P1"},
                            {"assignee", "ann"},
                            {"due", "2026-06-01T09:30:00+02:00"},
                            {"start", "s"},
                            {"end", "e"},
                            {"depends_on", {dep.substr(0, 8), dep}},
                            {"context_entity_id", "EEEEEEEE000040008000000000000001"},
                            {"tags", json::array()}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string id = (*r)["full_id"];
    EXPECT_EQ((*r)["properties"], (json{{"status", "active"},
                                        {"priority", "p1"},
                                        {"description", ""},
                                        {"assignee", "ann"},
                                        {"due", "2026-06-01T07:30:00+00:00"},
                                        {"start", "s"},
                                        {"end", "e"},
                                        {"depends_on", {dep, dep}},
                                        {"context_entity_id", "eeeeeeee-0000-4000-8000-000000000001"},
                                        {"tags", json::array()}}));
    EXPECT_EQ((*r)["title"], " t ");
    stored = (*rt_->note_store("local"))->get_note(*parse_uuid(id));
    EXPECT_EQ((*stored)->content, "");
    EXPECT_EQ((*stored)->salience, 0.75);
    // The prefix and the full id name the same task: the property keeps two equal entries, while
    // the graph gets a single edge.
    EXPECT_EQ(depends_on_edges(id), std::vector<std::string>{dep});
    // The context entity is recorded both as text in the properties and as an annotates edge out
    // of the task, which this query counts.
    EdgeSelector sel;
    sel.source = *parse_uuid(id);
    sel.relations = {EdgeRelation::Annotates};
    EXPECT_EQ(query_edges(*rt_, "local", sel, 10)->items.size(), 1u);
}

TEST_F(GtdVerbs, AssignRefusalsInCheckOrder) {
    const std::string obs = format_uuid(raw_note("aaaaaaaa000040008000000000000001", "observation", json::object(), 1));
    entity("bbbbbbbb-0000-4000-8000-000000000001", "e", 1);
    const std::string missing = "00000000-0000-4000-8000-000000000009";
    // Some rows carry two bad values and expect the message of the one checked first: title before
    // status, priority before due, depends_on before due. Reordering the checks in gtd.assign
    // changes which message a caller sees.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "invalid input: bad params: missing field `title`"},
        {{{"title", "a"}, {"x", 1}},
         "invalid input: bad params: unknown field `x`, expected one of `title`, `description`, `assignee`, "
         "`priority`, `status`, `due`, `start`, `end`, `depends_on`, `context_entity_id`, `tags`"},
        {{{"title", "a"}, {"depends_on", {5}}},
         "invalid input: bad params: invalid type: integer `5`, expected a string"},
        {{{"title", "   "}, {"status", "bogus"}}, "invalid input: title must not be empty"},
        {{{"title", "a"}, {"status", "Done"}},
         "invalid input: invalid status \"Done\" \u2014 valid: inbox, next, waiting, someday, active, done, "
         "cancelled (aliases: in_progress, todo, blocked, later, finished)"},
        {{{"title", "a"}, {"status", "finished"}},
         "invalid input: cannot create task in terminal state \"done\"; use one of: inbox, next, waiting, someday, "
         "active"},
        {{{"title", "a"}, {"priority", "high"}, {"due", "x"}},
         "invalid input: invalid priority \"high\" \u2014 valid: p0, p1, p2, p3"},
        {{{"title", "a"}, {"due", "x"}, {"depends_on", {missing}}},
         "not found: depends_on target " + missing + " not found in namespace"},
        {{{"title", "a"}, {"due", "2026-06-01x"}},
         "invalid input: due must be ISO-8601 (e.g., 2026-06-01T00:00:00Z or 2026-06-01); got \"2026-06-01x\""},
        {{{"title", "a"}, {"depends_on", {"aaaaaaaa"}}},
         "invalid input: depends_on target " + obs +
             " must be a task note for relation depends_on (got note kind \"observation\"); the GTD pack edge rule "
             "is task\u2192task only"},
        {{{"title", "a"}, {"depends_on", {"bbbbbbbb"}}},
         "invalid input: depends_on target bbbbbbbb-0000-4000-8000-000000000001 must be a task note for relation "
         "depends_on (got non-note substrate); the GTD pack edge rule is task\u2192task only"},
        // Every entry is resolved before the first target is checked.
        {{{"title", "a"}, {"depends_on", {"bbbbbbbb", "xyz"}}},
         "invalid input: invalid UUID (expected full UUID or 8+ hex prefix): \"xyz\""},
        {{{"title", "a"}, {"context_entity_id", "bbbbbbbb"}},
         "invalid input: context_entity_id must be a full UUID; got \"bbbbbbbb\""},
        {{{"title", "a"}, {"context_entity_id", obs}},
         "invalid input: context_entity_id " + obs + " must reference a KG entity; got note kind \"observation\""},
        {{{"title", "a"}, {"context_entity_id", missing}},
         "not found: context_entity_id " + missing + " not found in namespace"},
    };
    for (const auto& [params, message] : cases) EXPECT_EQ(fail("gtd.assign", params), message) << params.dump();
    // A refused request may not leave a task behind, so the checks have to be finished before
    // anything is kept.
    EXPECT_EQ(list_notes(*rt_, "local", std::string("task"), 10, 0)->items.size(), 0u);
    EXPECT_EQ(fail("gtd.list", json::object()), "invalid input: gtd pack does not handle verb \"gtd.list\"");
}

TEST_F(GtdVerbs, TransitionsWriteStatusAndAuditRows) {
    const std::string id = task({{"title", "a"}});
    const std::string short_id = id.substr(0, 8);
    // The request uses a prefix and an alias; the reply gives the resolved full id and the
    // canonical status.
    auto moved = call("gtd.transition", {{"id", short_id}, {"status", "in_progress"}, {"note", "go"}});
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, (json{{"assignee", nullptr},
                            {"due", nullptr},
                            {"from", "inbox"},
                            {"full_id", id},
                            {"id", short_id},
                            {"is_terminal", false},
                            {"priority", "p2"},
                            {"title", "a"},
                            {"to", "active"},
                            {"transitioned", true}}));
    // A refused move lists the targets open from the current status and then this whole lifecycle,
    // so a change to the transitions must be made in this text as well.
    const std::string lifecycle =
        "inbox -> next | waiting | someday | active | done | cancelled; next -> active | waiting | someday | done | "
        "cancelled; active -> next | waiting | done | cancelled; waiting -> next | active | done | cancelled; someday "
        "-> next | active | done | cancelled; done/cancelled -> terminal";
    EXPECT_EQ(fail("gtd.transition", {{"id", id}, {"status", "someday"}}),
              "invalid input: cannot transition from \"active\" to \"someday\"; allowed from \"active\": next, "
              "waiting, done, cancelled. Full lifecycle: " +
                  lifecycle);
    // Case counts in status names: "Next" is unknown, although "next" would be a legal move from
    // active. Unknown names get the list of valid ones, not the lifecycle.
    EXPECT_EQ(fail("gtd.transition", {{"id", id}, {"status", "Next"}}),
              "invalid input: invalid status \"Next\" \u2014 valid: inbox, next, waiting, someday, active, done, "
              "cancelled (aliases: in_progress, todo, blocked, later, finished)");
    EXPECT_EQ(fail("gtd.transition", {{"id", id}, {"status", "inbox"}, {"priority", "p1"}}),
              "invalid input: bad params: unknown field `priority`, expected one of `id`, `status`, `note`");
    EXPECT_EQ(fail("gtd.transition", {{"id", id}}), "invalid input: bad params: missing field `status`");

    // A null note is the same as no note: the audit row gets NULL, and the transition_note from
    // the earlier move stays in the properties.
    ASSERT_TRUE(call("gtd.transition", {{"id", id}, {"status", "waiting"}, {"note", nullptr}}));
    EXPECT_EQ(stored_props(id)["transition_note"], "go");
    auto done = call("gtd.transition", {{"id", id}, {"status", "done"}, {"note", "shipped"}});
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["is_terminal"], true);
    json props = stored_props(id);
    EXPECT_EQ(props["status"], "done");
    EXPECT_EQ(props["transition_note"], "shipped");
    EXPECT_TRUE(props.contains("completed_at"));
    EXPECT_TRUE(props["completed_at"].get<std::string>().ends_with("+00:00"));

    // The alias is resolved before the comparison, so "finished" equals the stored done and the
    // request succeeds without a move. This has to be decided before the terminal check, which
    // would refuse it as it refuses "next" below.
    auto same = call("gtd.transition", {{"id", id}, {"status", "finished"}});
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (json{{"from", "done"},
                           {"full_id", id},
                           {"id", short_id},
                           {"note", "already in target status"},
                           {"to", "done"},
                           {"transitioned", false}}));
    EXPECT_EQ(fail("gtd.transition", {{"id", id}, {"status", "next"}}),
              "invalid input: task " + short_id + " is in terminal state \"done\"; no further transitions allowed");
    // Three moves give three rows; the repeated done and the refused requests add none. The note
    // follows the colon.
    EXPECT_EQ(audit(id), (std::vector<std::string>{"inbox>active:go@local", "active>waiting:NULL@local",
                                                   "waiting>done:shipped@local"}));

    // A cancelled task gets no completed_at; a dropped audit table comes back.
    const std::string other = task({{"title", "b"}, {"status", "next"}});
    rows("SELECT 1");
    ASSERT_TRUE((*rt_->sql_access()->writer())->execute_script("DROP TABLE gtd_lifecycle_audit"));
    // The move still succeeds with the audit table gone, because the table is set up again before
    // its row is needed, and its index returns with it.
    ASSERT_TRUE(call("gtd.transition", {{"id", other}, {"status", "cancelled"}}));
    EXPECT_FALSE(stored_props(other).contains("completed_at"));
    EXPECT_EQ(audit(other), std::vector<std::string>{"next>cancelled:NULL@local"});
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'idx_gtd_audit_note'").size(), 1u);

    // A stored alias status has no moves.
    raw_note("abababab000040008000000000000001", "task", json{{"status", "todo"}}, 1);
    EXPECT_EQ(fail("gtd.transition", {{"id", "abababab"}, {"status", "next"}}),
              "invalid input: cannot transition from \"todo\" to \"next\"; allowed from \"todo\": (none). Full "
              "lifecycle: " +
                  lifecycle);
}

// A move whose compare-and-set meets another status changes nothing.
TEST_F(GtdVerbs, LostRaceIsRefused) {
    const std::string id = task({{"title", "a"}, {"status", "active"}});
    const Uuid uuid = *parse_uuid(id);
    const json props{{"status", "done"}};
    // The caller expects next while the store holds active, as if another move had come in
    // between. The expected status is compared with the stored one as part of the write, and the
    // error names both so that the caller can read again and retry.
    auto r = move_task(*rt_, "local", id, uuid, "next", "done", 5, props, std::nullopt, "complete");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: complete: task " + id.substr(0, 8) +
                                         " changed from expected state \"next\" to \"active\"; retry with fresh state");
    ASSERT_TRUE(move_task(*rt_, "local", id, uuid, "active", "done", 5, props, std::nullopt, "complete"));
    // If the stored status turns out to be terminal, the caller gets the terminal message instead
    // of the advice to retry, since no later attempt could succeed.
    r = move_task(*rt_, "local", id, uuid, "active", "waiting", 6, json{{"status", "waiting"}}, std::nullopt,
                  "transition");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: task " + id.substr(0, 8) +
                                         " is in terminal state \"done\"; no further transitions allowed");
    // The properties equal the object given to the one move that won; the two losing calls left
    // neither properties nor audit rows.
    EXPECT_EQ(stored_props(id), props);
    EXPECT_EQ(audit(id), std::vector<std::string>{"active>done:NULL@local"});
}

// A move and its audit row are one unit: an audit row that cannot be written
// takes the move back, for both moving verbs.
TEST_F(GtdVerbs, AuditFailureTakesTheMoveBack) {
    const std::string id = task({{"title", "a"}, {"status", "active"}});
    const json before = stored_props(id);
    // Aborting each insert makes the audit half of a move fail on demand. SQLite cannot create a
    // trigger on a table that does not exist, so the audit table must be there before the first
    // move.
    ASSERT_TRUE((*rt_->sql_access()->writer())
                    ->execute_script("CREATE TRIGGER refuse_gtd_audit BEFORE INSERT ON gtd_lifecycle_audit BEGIN "
                                     "SELECT RAISE(ABORT, 'audit refused'); END"));
    const std::pair<const char*, json> moves[] = {{"gtd.transition", {{"id", id}, {"status", "next"}}},
                                                  {"gtd.complete", {{"id", id}, {"status", "done"}}}};
    // Both moves start from active, which holds for the second verb just because the first one was
    // taken back. The error has to keep the database's own text behind the fixed prefix.
    for (const auto& [verb, params] : moves) {
        const std::string error = fail(verb, params);
        EXPECT_EQ(error.rfind("internal: lifecycle audit write: ", 0), 0u) << verb << ": " << error;
        EXPECT_NE(error.find("audit refused"), std::string::npos) << error;
        EXPECT_EQ(stored_props(id), before) << verb;
        EXPECT_TRUE(audit(id).empty()) << verb;
    }
    ASSERT_TRUE((*rt_->sql_access()->writer())->execute_script("DROP TRIGGER refuse_gtd_audit"));
    // The move that was refused above now goes through and leaves one row, so the failed attempts
    // left nothing behind that blocks it.
    ASSERT_TRUE(call("gtd.transition", {{"id", id}, {"status", "next"}}));
    EXPECT_EQ(audit(id), std::vector<std::string>{"active>next:NULL@local"});
}

TEST_F(GtdVerbs, Complete) {
    const std::string id = task({{"title", "a"}, {"status", "active"}});
    const std::string short_id = id.substr(0, 8);
    // gtd.complete takes "done" and "cancelled" literally and resolves no aliases, so "finished"
    // is refused here although gtd.transition accepts it.
    EXPECT_EQ(fail("gtd.complete", {{"id", id}, {"status", "finished"}}),
              "invalid input: complete: status must be \"done\" or \"cancelled\"; got \"finished\"");
    // Parameters may also come as an array that is filled in by position. The id is required, so
    // an empty array is too short, and a fourth element is one more than the three fields.
    EXPECT_EQ(fail("gtd.complete", json::array()),
              "invalid input: bad params: invalid length 0, expected struct CompleteParams with 3 elements");
    EXPECT_EQ(fail("gtd.complete", {id, "r", "done", 1}),
              "invalid input: bad params: invalid length 4, expected fewer elements in array");
    EXPECT_EQ(fail("gtd.complete", {{"id", nullptr}}),
              "invalid input: bad params: invalid type: null, expected a string");
    auto r = call("gtd.complete", {{"id", short_id}, {"status", "cancelled"}, {"result", "dropped"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["from"], "active");
    EXPECT_EQ((*r)["to"], "cancelled");
    EXPECT_EQ((*r)["is_terminal"], true);
    EXPECT_EQ((*r)["completed"], true);
    const json props = stored_props(id);
    EXPECT_EQ(props["status"], "cancelled");
    // The result text goes into the properties and not into the audit row, whose note stays NULL.
    EXPECT_EQ(props["result"], "dropped");
    // The reply must carry the stored time, not a second reading of the clock. A task cancelled
    // through gtd.complete has this time too, unlike one cancelled through gtd.transition.
    EXPECT_EQ(props["completed_at"], (*r)["completed_at"]);
    EXPECT_EQ(audit(id), std::vector<std::string>{"active>cancelled:NULL@local"});
    EXPECT_EQ(
        fail("gtd.complete", {{"id", id}}),
        "invalid input: task " + short_id + " is in terminal state \"cancelled\"; no further transitions allowed");

    // The lifecycle allows inbox to done, but gtd.complete is stricter and refuses to close a task
    // that is still in inbox; the message points to gtd.transition for that.
    const std::string inbox = task({{"title", "b"}});
    EXPECT_EQ(fail("gtd.complete", {{"id", inbox}}),
              "invalid input: complete: task in \"inbox\"; transition to 'next' or 'active' first, or use "
              "transition(status=done) explicitly");
    EXPECT_EQ(stored_props(inbox)["status"], "inbox");
    const std::string next = task({{"title", "c"}, {"status", "next"}});
    // A one-element array sets the id alone, and the status then defaults to done.
    ASSERT_TRUE(call("gtd.complete", json::array({next})));
    EXPECT_EQ(stored_props(next)["status"], "done");
}

TEST_F(GtdVerbs, NextListsUnblockedTasksByPriority) {
    // An empty store gives an empty list, not an error.
    EXPECT_EQ(*call("gtd.next", json::object()), json::array());
    const std::string done = format_uuid(raw_note("d0000000000040008000000000000001", "task", {{"status", "done"}}, 1));
    const std::string cancelled =
        format_uuid(raw_note("c0000000000040008000000000000001", "task", {{"status", "cancelled"}}, 2));
    const std::string foreign =
        format_uuid(raw_note("f0000000000040008000000000000001", "task", {{"status", "done"}}, 3, "other"));
    auto add = [&](const char* id, json props, std::int64_t created) {
        // Props without a status become next, so a row names its status just where it needs
        // another one.
        props["status"] = props.value("status", "next");
        raw_note(id, "task", std::move(props), created);
    };
    add("00000000000040008000000000000001", {{"priority", "p3"}}, 10);
    add("00000000000040008000000000000002", {{"priority", "p0"}, {"status", "active"}}, 11);
    // The dependency is done, so it does not hold this task back.
    add("00000000000040008000000000000003", {{"priority", "p1"}, {"depends_on", {done}}}, 12);
    add("00000000000040008000000000000004", {{"depends_on", json::array()}, {"assignee", "ann"}}, 13);
    // A depends_on that is no array is read as no dependencies, which keeps the task listed.
    add("00000000000040008000000000000005", {{"depends_on", "not an array"}}, 14);
    // A waiting task is no candidate for gtd.next, even without dependencies.
    add("00000000000040008000000000000006", {{"status", "waiting"}}, 15);
    for (const std::string& blocker :
         {cancelled, foreign, std::string("00000000-0000-4000-8000-00000000dead"), std::string("no uuid")})
        add(("1" + std::string(31 - blocker.size() % 10, '0') + std::to_string(blocker.size() % 10)).c_str(),
            {{"depends_on", {done, blocker}}}, 16);
    // Reduces a listing to the last digit of each id, so that one string shows both which tasks
    // came back and in what order.
    auto ids = [](const json& list) {
        std::string out;
        for (const auto& t : list) out += t["full_id"].get<std::string>().back();
        return out;
    };
    auto all = call("gtd.next", json::object());
    ASSERT_TRUE(all) << all.error().to_string();
    // 2 is p0 and 3 is p1; 5 and 4 have no priority and rank as p2, newer first (14 before 13); 1
    // is p3.
    EXPECT_EQ(ids(*all), "23541");
    EXPECT_EQ(ids(*call("gtd.next", json::array({2}))), "23");
    // A limit of zero is raised to one instead of giving an empty list. Negative, fractional and
    // text limits are refused while the parameters are decoded.
    EXPECT_EQ(ids(*call("gtd.next", {{"limit", 0}})), "2");
    EXPECT_EQ(ids(*call("gtd.next", {{"assignee", "ann"}})), "4");
    for (const json& bad : {json{{"limit", -1}}, json{{"limit", 10.5}}, json{{"limit", "10"}}})
        EXPECT_TRUE(fail("gtd.next", bad).starts_with("invalid input: bad params: ")) << bad.dump();
    // With two known fields the message joins them with "or"; the longer field lists elsewhere use
    // "one of".
    EXPECT_EQ(fail("gtd.next", {{"status", "next"}}),
              "invalid input: bad params: unknown field `status`, expected `limit` or `assignee`");
}

TEST_F(GtdVerbs, DependencyBeyondTheListingWindowIsReadInBatch) {
    // The finished dependency is the oldest of 502 tasks, behind 500 someday tasks at times 2 to
    // 501. Its status has to be fetched by id: looked up in a page of recent tasks it would seem
    // missing, and a0000000 would be held back.
    const std::string dep = format_uuid(raw_note("d0000000000040008000000000000001", "task", {{"status", "done"}}, 1));
    raw_note("a0000000000040008000000000000001", "task", {{"status", "next"}, {"depends_on", {dep}}}, 1000);
    bulk_tasks(500, json{{"status", "someday"}}, 2);
    auto r = call("gtd.next", json::object());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["id"], "a0000000");
}

TEST_F(GtdVerbs, TasksFiltersAndPages) {
    EXPECT_EQ(*call("gtd.tasks", json::object()), json::array());
    // `n` is both the id and the creation time, so newest first means descending digits. Keep it
    // below 16, because `ids` reads a single hex digit.
    auto add = [&](int n, json props) { raw_note(fmt::format("{:032x}", n), "task", std::move(props), n); };
    add(1, {{"status", "inbox"}, {"priority", "P1"}});
    add(2, {{"status", "done"}, {"priority", "p1"}});
    add(3, {{"status", "odd"}, {"assignee", "ann"}});
    add(4, {{"status", "cancelled"}});
    add(5, {{"status", "inbox"}, {"priority", "p1"}, {"assignee", "ann"}});
    add(6, json::object());
    auto ids = [&](json params) {
        auto r = call("gtd.tasks", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        std::string out;
        for (const auto& t : *r) out += t["full_id"].get<std::string>().back();
        return out;
    };
    // Without a status filter, done (2) and cancelled (4) are left out. The unknown status of 3
    // and the missing one of 6 are not terminal, so both stay.
    EXPECT_EQ(ids(json::object()), "6531");
    // The alias means inbox, and 6 matches because a task without a status counts as inbox.
    EXPECT_EQ(ids({{"status", "todo"}}), "651");
    // Asking for a terminal status by name lifts the default exclusion.
    EXPECT_EQ(ids({{"status", "finished"}}), "2");
    // Case is ignored on both sides, so the stored "P1" and "p1" match. Task 2 is p1 as well, but
    // it is done and the default exclusion still applies.
    EXPECT_EQ(ids({{"priority", "P1"}}), "51");
    // The filter looks at the stored priority: tasks without one are shown as p2 yet are not found
    // under it.
    EXPECT_EQ(ids({{"priority", "p2"}}), "");
    EXPECT_EQ(ids({{"assignee", "ann"}}), "53");
    // Paging applies to the filtered list: out of 6531 the offset skips 6 and the limit takes 5
    // and 3. An offset past the end gives an empty list.
    EXPECT_EQ(ids({{"offset", 1}, {"limit", 2}}), "53");
    EXPECT_EQ(ids({{"offset", 9}}), "");
    EXPECT_EQ(ids({{"limit", 0}}), "6");
    // Status is checked before priority, so p9 goes unmentioned. This message leaves out the
    // aliases that gtd.assign lists, although the filter accepts them.
    EXPECT_EQ(
        fail("gtd.tasks", {{"status", "Done"}, {"priority", "p9"}}),
        "invalid input: invalid status \"Done\" \u2014 valid: inbox, next, waiting, someday, active, done, cancelled");
    EXPECT_EQ(fail("gtd.tasks", {{"priority", "p9"}}),
              "invalid input: invalid priority \"p9\" \u2014 valid: p0, p1, p2, p3");
    EXPECT_EQ(fail("gtd.tasks", "x"),
              "invalid input: bad params: invalid type: string \"x\", expected struct TasksParams");
}

// Filters run in the store before the page is taken: however many newer
// tasks fail them, a matching older one is found.
TEST_F(GtdVerbs, ListingsFindOldTasksBehindManyThatDoNotMatch) {
    raw_note("a0000000000040008000000000000001", "task", {{"status", "next"}, {"priority", "p3"}}, 1);
    raw_note("b0000000000040008000000000000001", "task", {{"status", "inbox"}, {"priority", "P1"}, {"assignee", "ann"}},
             2);
    // These are newer than both tasks above, and their p0 would rank them first if waiting tasks
    // were candidates.
    bulk_tasks(300, json{{"status", "waiting"}, {"priority", "p0"}, {"assignee", "bob"}}, 100);
    // These are in next, but their dependency matches no stored task and so counts as unmet. That
    // leaves a0000000, the oldest task and just p3, as the sole result of gtd.next.
    bulk_tasks(300,
               json{{"status", "next"},
                    {"priority", "p0"},
                    {"assignee", "bob"},
                    {"depends_on", {"00000000-0000-4000-8000-00000000dead"}}},
               1000);
    auto next = call("gtd.next", json::object());
    ASSERT_TRUE(next) << next.error().to_string();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0]["id"], "a0000000");
    // Each filter fits b0000000 alone among 602 tasks, and "p1" has to find the stored "P1".
    // Filtering a page of the newest 50 would return nothing.
    for (const json& filter : {json{{"assignee", "ann"}}, json{{"status", "todo"}}, json{{"priority", "p1"}}}) {
        auto listed = call("gtd.tasks", filter);
        ASSERT_TRUE(listed) << listed.error().to_string();
        ASSERT_EQ(listed->size(), 1u) << filter.dump();
        EXPECT_EQ((*listed)[0]["id"], "b0000000") << filter.dump();
    }
}

// A task whose status is missing or no text reads as inbox and moves; its
// properties become an object holding the move.
TEST_F(GtdVerbs, TasksWithoutAStatusTextMove) {
    const std::pair<std::string, json> cases[] = {
        {"e0000000000040008000000000000001", nullptr},
        {"e0000000000040008000000000000002", json::object()},
        {"e0000000000040008000000000000003", {{"status", 5}, {"owner", "me"}}},
        {"e0000000000040008000000000000004", "not an object"},
    };
    for (const auto& [id, props] : cases) {
        const std::string full = format_uuid(raw_note(id, "task", props, 1));
        auto moved = call("gtd.transition", {{"id", full}, {"status", "next"}});
        ASSERT_TRUE(moved) << id << ": " << moved.error().to_string();
        EXPECT_EQ((*moved)["from"], "inbox");
        // Earlier properties survive if they were an object, as `owner` does, and the numeric
        // status is overwritten. Null or plain text gives way to a new object holding just the
        // status.
        json expected{{"status", "next"}};
        if (props.is_object() && props.contains("owner")) expected["owner"] = "me";
        EXPECT_EQ(stored_props(full), expected) << id;
        EXPECT_EQ(audit(full), std::vector<std::string>{"inbox>next:NULL@local"});
    }
}

// The graph's `update` of a task's status is a lifecycle move: refused
// where gtd.transition refuses, audited where it moves.
TEST_F(GtdVerbs, GraphUpdateOfAStatusFollowsTheLifecycle) {
    const std::string id = task({{"title", "a"}});
    const std::string short_id = id.substr(0, 8);
    // Takes the graph's own verb, so the status rules must hold on this path without a GTD verb
    // being called.
    auto update = [&](json props) { return call("update", {{"id", id}, {"properties", std::move(props)}}); };
    ASSERT_TRUE(update({{"status", "in_progress"}, {"owner", "me"}}));
    EXPECT_EQ(stored_props(id)["status"], "active");
    EXPECT_TRUE(fail("update", {{"id", id}, {"properties", {{"status", "inbox"}}}})
                    .starts_with("invalid input: cannot transition from \"active\" to \"inbox\"; allowed"));
    EXPECT_TRUE(fail("update", {{"id", id}, {"properties", {{"status", "Bogus"}}}})
                    .starts_with("invalid input: invalid status \"Bogus\" \u2014"));
    // The alias is resolved here too, and arriving at done adds completed_at just as
    // gtd.transition does.
    ASSERT_TRUE(update({{"status", "finished"}}));
    EXPECT_EQ(stored_props(id)["status"], "done");
    EXPECT_TRUE(stored_props(id).contains("completed_at"));
    EXPECT_EQ(fail("update", {{"id", id}, {"properties", {{"status", "next"}}}}),
              "invalid input: task " + short_id + " is in terminal state \"done\"; no further transitions allowed");
    EXPECT_EQ(stored_props(id)["status"], "done");
    // Other properties of a finished task still change, without a move.
    ASSERT_TRUE(update({{"owner", "you"}}));
    EXPECT_EQ(stored_props(id)["owner"], "you");
    // Two moves give two rows; the refused updates and the change of owner add none. No note was
    // given, hence NULL.
    EXPECT_EQ(audit(id), (std::vector<std::string>{"inbox>active:NULL@local", "active>done:NULL@local"}));
}

// The hook works in the namespace that the graph's `create` puts into the
// arguments; it never falls back to another one.
TEST_F(GtdVerbs, TaskHookRefusesAMissingOrInvalidNamespace) {
    // Calling the hook directly is the way to reach these cases, since `create` sets the namespace
    // itself.
    const TaskHook hook;
    json missing{{"title", "a"}};
    EXPECT_EQ(hook.validate(*rt_, missing).error().to_string(),
              "invalid input: task: `namespace` must be the request's namespace text");
    json invalid{{"title", "a"}, {"namespace", "a b"}};
    EXPECT_TRUE(hook.validate(*rt_, invalid)
                    .error()
                    .to_string()
                    .starts_with("invalid input: task: invalid namespace \"a b\": "));
    // Valid text is enough: the namespace need not be the "local" that the other requests use.
    json fine{{"title", "a"}, {"namespace", "elsewhere"}};
    EXPECT_TRUE(hook.validate(*rt_, fine));
}

TEST_F(GtdVerbs, TasksDefaultLimitIsFifty) {
    // Tasks without properties count as inbox, so all 60 pass the default filter and the first
    // count shows the effect of the limit alone.
    bulk_tasks(60, nullptr, 0);
    EXPECT_EQ(call("gtd.tasks", json::object())->size(), 50u);
    EXPECT_EQ(call("gtd.tasks", {{"limit", 1000}})->size(), 60u);
}

// Tasks made with the graph's `create` verb go through the task hook.
TEST_F(GtdVerbs, GraphCreateOfKindTask) {
    const std::string dep = task({{"title", "dep"}});
    auto r = call("create", {{"kind", "note"},
                             {"note_kind", "task"},
                             {"name", "Write report"},
                             {"content", "ignored"},
                             {"salience", 0.1},
                             {"status", "todo"},
                             {"priority", "P1"},
                             {"due", "2026-06-01"},
                             {"depends_on", {dep.substr(0, 8), dep}},
                             {"tags", {"x"}},
                             {"properties", {{"owner", "me"}, {"status", "bogus"}}}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string id = (*r)["id"];
    auto stored = (*rt_->note_store("local"))->get_note(*parse_uuid(id));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->kind, "task");
    EXPECT_EQ((*stored)->name, "Write report");
    EXPECT_EQ((*stored)->content, "Write report");
    EXPECT_EQ((*stored)->salience, 0.75);
    EXPECT_EQ(*(*stored)->properties, (json{{"owner", "me"},
                                            {"status", "inbox"},
                                            {"priority", "p1"},
                                            {"due", "2026-06-01T00:00:00+00:00"},
                                            {"depends_on", {dep, dep}},
                                            {"tags", {"x"}}}));
    EXPECT_EQ(depends_on_edges(id), std::vector<std::string>{dep});

    const std::string obs = format_uuid(raw_note("aaaaaaaa000040008000000000000001", "observation", json::object(), 1));
    // `name` replaces a title that is absent, not one of the wrong type, so the first row is
    // refused. An empty priority is refused as well, whereas a numeric one further down counts as
    // absent.
    const std::pair<json, std::string> cases[] = {
        {{{"title", 5}, {"name", "n"}}, "invalid input: kind=note + note_kind=task requires 'title'"},
        {{{"title", "   "}}, "invalid input: title must not be empty"},
        {{{"title", "a"}, {"status", "Todo"}},
         "invalid input: invalid status \"Todo\" \u2014 valid: inbox, next, waiting, someday, active, done, "
         "cancelled (aliases: in_progress, todo, blocked, later, finished)"},
        {{{"title", "a"}, {"status", "finished"}},
         "invalid input: cannot create task in terminal state \"done\"; use one of: inbox, next, waiting, someday, "
         "active"},
        {{{"title", "a"}, {"priority", ""}}, "invalid input: invalid priority \"\" \u2014 valid: p0, p1, p2, p3"},
        {{{"title", "a"}, {"depends_on", {5}}}, "invalid input: depends_on entries must be strings"},
        {{{"title", "a"}, {"depends_on", {obs}}},
         "invalid input: depends_on target " + obs +
             " must be a task note for relation depends_on (got note kind \"observation\"); the GTD pack edge rule "
             "is task\u2192task only"},
    };
    // Each pair is copied because `cases` is const and the two kind fields have to be added to the
    // parameters.
    for (auto [params, message] : cases) {
        params["kind"] = "note";
        params["note_kind"] = "task";
        EXPECT_EQ(fail("create", params), message) << params.dump();
    }

    // Loose input: ill-typed status and priority count as absent; an id in
    // `properties.depends_on` that is no UUID is logged and skipped.
    std::vector<std::string> lines;
    // The sink is handed a view, so each line is copied into a string of its own. It refers to the
    // local `lines` and must be removed before that vector goes away.
    set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    r = call("create", {{"kind", "note"},
                        {"note_kind", "task"},
                        {"title", "b"},
                        {"description", ""},
                        {"status", 3},
                        {"priority", 4},
                        {"depends_on", "x"},
                        {"properties", {{"depends_on", {"nope"}}}}});
    // The reset has to come before the ASSERT below, which can leave the test early and would then
    // keep a sink that refers to a destroyed vector.
    set_log_sink({});
    ASSERT_TRUE(r) << r.error().to_string();
    stored = (*rt_->note_store("local"))->get_note(*parse_uuid((*r)["id"].get<std::string>()));
    EXPECT_EQ((*stored)->content, "");
    EXPECT_EQ((*stored)->salience, 0.5);
    EXPECT_EQ((*(*stored)->properties)["status"], "inbox");
    EXPECT_EQ((*(*stored)->properties)["priority"], "p2");
    // One line means that just the entry "nope" is reported; the ill-typed status, priority and
    // top-level depends_on are passed over in silence.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("vantu_pack_gtd::hook: task depends_on entry is not a UUID target=nope"), std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace vantu::gtd
