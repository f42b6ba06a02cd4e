// The four verbs through the registry's dispatch, on a real database file,
// with the clock standing at 2026-06-01T09:00:00Z.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <tuple>

#include "schedule_fixture.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::schedule {
namespace {

using nlohmann::json;

// Adds helpers that read back stored events and agenda contents, and one that plants events the
// verbs themselves would refuse to create.
class ScheduleVerbs : public ScheduleTest {
public:
    std::uint64_t event_count(const std::string& ns = "local") {
        return *notes(ns)->count_notes(ns, std::string(kScheduledEventKind));
    }
    // The outer dereference unwraps the store's result and the inner one the optional note, so
    // this suits replies whose event is still live.
    Note stored(const json& reply) { return **notes()->get_note(*parse_uuid(reply["full_id"].get<std::string>())); }
    // Contents of the agenda's events, in order.
    std::vector<std::string> agenda(json params = json::object()) {
        const json reply = ok("schedule.agenda", std::move(params));
        std::vector<std::string> out;
        for (const auto& e : reply["events"]) out.push_back(e["content"].get<std::string>());
        // Checked on each call, so every agenda test also covers the count member.
        EXPECT_EQ(reply["count"], out.size());
        return out;
    }
    // The trigger is JSON, not a string, so that a test can store a number. Nothing is validated
    // on this path, which also lets past times in.
    void pending(const std::string& id, const std::string& content, json trigger_at) {
        // put_note writes the row with the content "c"; the second upsert under the same id puts
        // the wanted content in its place.
        Note n = put_note(id, "scheduled_event", json{{"status", "pending"}, {"trigger_at", std::move(trigger_at)}});
        n.content = content;
        ASSERT_TRUE(notes()->upsert_note(n));
    }
};

// Content keeps its outer spaces while the trigger time loses them, and the time keeps its +02:00
// offset instead of being converted to UTC. An explicit null for repeat counts as no rule.
TEST_F(ScheduleVerbs, RemindStoresTheCallersTexts) {
    const json reply = ok("schedule.remind",
                          {{"content", "  buy milk  "}, {"at", " 2030-01-01T09:00:00+02:00 "}, {"repeat", nullptr}});
    const std::string full_id = reply["full_id"];
    // Comparing the whole object also proves that a reminder's reply has no "note" member.
    EXPECT_EQ(reply, (json{{"event_type", "remind"},
                           {"full_id", full_id},
                           {"id", full_id.substr(0, 8)},
                           {"repeat", nullptr},
                           {"status", "pending"},
                           {"trigger_at", "2030-01-01T09:00:00+02:00"}}));
    const Note note = stored(reply);
    EXPECT_EQ(note.kind, "scheduled_event");
    EXPECT_EQ(note.namespace_, "local");
    EXPECT_EQ(note.content, "  buy milk  ");
    EXPECT_FALSE(note.name);
    // All seven properties are present from the start, the unused ones as null, so a reader can
    // tell "not yet" from a row of another shape.
    EXPECT_EQ(note.properties, (json{{"cancelled_at", nullptr},
                                     {"event_type", "remind"},
                                     {"fired_at", nullptr},
                                     {"payload", nullptr},
                                     {"repeat", nullptr},
                                     {"status", "pending"},
                                     {"trigger_at", "2030-01-01T09:00:00+02:00"}}));
}

// The trigger is one second after the fixed clock, which is enough to pass. The action must arrive
// with its spaces in both content and payload, although it is trimmed for validation.
TEST_F(ScheduleVerbs, ScheduleKeepsTheActionUntrimmed) {
    const json reply = ok("schedule.schedule",
                          {{"action", "  get(id=\"x\")  "}, {"at", "2026-06-01T09:00:01Z"}, {"repeat", "0 9 * * 1"}});
    EXPECT_EQ(reply["event_type"], "schedule");
    EXPECT_EQ(reply["repeat"], "0 9 * * 1");
    EXPECT_EQ(reply["note"], "the action is stored, not run: nothing in the system fires scheduled events");
    const Note note = stored(reply);
    EXPECT_EQ(note.content, "  get(id=\"x\")  ");
    EXPECT_EQ((*note.properties)["payload"], "  get(id=\"x\")  ");
    EXPECT_EQ((*note.properties)["event_type"], "schedule");
    // The positional form with every member.
    EXPECT_EQ(ok("schedule.remind", json::array({"x", "2027-01-01T00:00:00Z", "weekly"}))["repeat"], "weekly");
}

// Several cases break more than one rule, and the expected message shows which check runs first.
TEST_F(ScheduleVerbs, RefusalsComeInOrderAndWriteNothing) {
    const std::string future = "2027-01-01T00:00:00Z";
    struct Case {
        const char* verb;
        json args;
        std::string message;
    };
    // The first case has blank content and an empty time, and content is reported. 11:00 at +02:00
    // is 09:00 UTC, exactly the fixed now, so it counts as past. The array form of remind needs
    // all three elements, even though repeat is optional in the object form. " daily" fails
    // because repeat, unlike at, is not trimmed.
    const Case cases[] = {
        {"schedule.remind", {{"content", "   "}, {"at", ""}}, "remind: `content` must not be empty"},
        {"schedule.remind", {{"content", "x"}, {"at", " \t"}}, "remind: `at` must not be empty"},
        {"schedule.remind",
         {{"content", "x"}, {"at", "2026-06-01T08:59:00Z"}},
         "remind.at: cannot schedule in the past (got \"2026-06-01T08:59:00Z\"); use a future timestamp"},
        {"schedule.remind",
         {{"content", "x"}, {"at", "2026-06-01T11:00:00+02:00"}},
         "remind.at: cannot schedule in the past (got \"2026-06-01T11:00:00+02:00\"); use a future timestamp"},
        {"schedule.remind",
         {{"content", "x"}, {"at", future}, {"when", "x"}},
         "bad params: unknown field `when`, expected one of `content`, `at`, `repeat`"},
        {"schedule.remind", {{"at", future}}, "bad params: missing field `content`"},
        {"schedule.remind",
         {{"content", 1}, {"at", future}},
         "bad params: invalid type: integer `1`, expected a string"},
        {"schedule.remind", "x", "bad params: invalid type: string \"x\", expected struct RemindParams"},
        {"schedule.remind", json::array({"x", future}),
         "bad params: invalid length 2, expected struct RemindParams with 3 elements"},
        {"schedule.remind",
         {{"content", "x"}, {"at", future}, {"repeat", " daily"}},
         "invalid repeat expression \" daily\": must be \"daily\", \"weekly\", \"monthly\", or a 5-field cron "
         "expression (MIN HOUR DOM MON DOW)"},
        {"schedule.schedule", {{"action", " "}, {"at", "garbage"}}, "schedule: `action` must not be empty"},
        {"schedule.schedule", {{"action", "get(id=\"x\")"}, {"at", ""}}, "schedule: `at` must not be empty"},
        {"schedule.schedule",
         {{"action", "get(id=\"x\")"}, {"at", "tomorrow"}},
         "schedule.at: must be an RFC 3339 timestamp (e.g. \"2027-01-01T00:00:00Z\"), got \"tomorrow\""},
        {"schedule.schedule",
         {{"action", "get(id=\"x\")"}, {"at", future}, {"repeat", "0 9 * * 8"}},
         "invalid repeat expression \"0 9 * * 8\": cron day-of-week field 8 is out of range 0\u20137"},
        {"schedule.schedule", "x", "bad params: invalid type: string \"x\", expected struct ScheduleParams"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fail(c.verb, c.args), "invalid input: " + c.message) << c.args.dump();
    }
    // An unreadable action is reported before a past trigger time.
    const std::string text = fail("schedule.schedule", {{"action", "get("}, {"at", "2020-01-01T00:00:00Z"}});
    EXPECT_TRUE(text.starts_with("invalid input: schedule.action: invalid DSL (")) << text;
    // Counts what all the refusals above left behind, which must be nothing.
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(ScheduleVerbs, AgendaOrdersByInstantAndSkipsWhatItCannotRead) {
    // 09:00 at +02:00 is 07:00 UTC, so this event comes before the 08:30Z one although its text
    // sorts after it.
    ok("schedule.remind", {{"content", "nine at +02"}, {"at", "2027-01-01T09:00:00+02:00"}});
    ok("schedule.remind", {{"content", "eight thirty"}, {"at", "2027-01-01T08:30:00Z"}});
    // Its 06:00Z would put it ahead of both other reminders, so its absence from the results shows
    // that cancelled events are left out.
    const json gone = ok("schedule.remind", {{"content", "cancelled"}, {"at", "2027-01-01T06:00:00Z"}});
    ok("schedule.cancel", {{"id", gone["full_id"]}});
    // These three go straight into the store, since schedule.remind would refuse a past, numeric
    // or unreadable trigger.
    pending("00000000-0000-4000-8000-000000000001", "past", "2026-01-01T00:00:00Z");
    pending("00000000-0000-4000-8000-000000000002", "numeric trigger", 5);
    pending("00000000-0000-4000-8000-000000000003", "unreadable trigger", "soon");
    // Has the status and trigger of a pending event but another kind, so the agenda must pass over
    // it.
    put_note("00000000-0000-4000-8000-000000000004", "observation",
             json{{"status", "pending"}, {"trigger_at", "2026-01-01T00:00:00Z"}});
    ok("schedule.remind", {{"content", "elsewhere"}, {"at", "2027-01-01T00:00:00Z"}, {"namespace", "team"}});

    // The past event is listed first: without a from bound nothing cuts off events that are
    // overdue. The two triggers that cannot be read are skipped without an error.
    EXPECT_EQ(agenda(), (std::vector<std::string>{"past", "nine at +02", "eight thirty"}));
    EXPECT_EQ(agenda({{"namespace", "team"}}), (std::vector<std::string>{"elsewhere"}));
    // Both bounds are inclusive; a start after the end selects nothing.
    EXPECT_EQ(agenda({{"from", "2027-01-01T07:00:00Z"}}), (std::vector<std::string>{"nine at +02", "eight thirty"}));
    // The bound is the exact instant of "nine at +02", which appears both here and in the from
    // case above.
    EXPECT_EQ(agenda({{"to", "2027-01-01T07:00:00Z"}}), (std::vector<std::string>{"past", "nine at +02"}));
    EXPECT_EQ(agenda({{"from", "2027-01-01T08:30:00Z"}, {"to", "2027-01-01T07:00:00Z"}}), std::vector<std::string>{});
    // A null in the array form leaves that bound open, so only the limit of 1 applies.
    EXPECT_EQ(agenda(json::array({nullptr, nullptr, 1})), (std::vector<std::string>{"past"}));
    // A short array is accepted here, unlike for remind. From 08:00Z on, the event at 07:00 UTC
    // drops out.
    EXPECT_EQ(agenda(json::array({"2027-01-01T08:00:00Z"})), (std::vector<std::string>{"eight thirty"}));

    // An agenda entry must equal scheduled_event_json of the stored note, so the two cannot drift
    // apart.
    const json first = ok("schedule.agenda", {{"limit", 1}})["events"][0];
    const Note note = **notes()->get_note(*parse_uuid("00000000-0000-4000-8000-000000000001"));
    EXPECT_EQ(first, scheduled_event_json(note));
    // put_note stores 1'000'000 microseconds, which is one second after the epoch.
    EXPECT_EQ(first["created_at"], "1970-01-01T00:00:01.000000Z");
    EXPECT_EQ(first["kind"], "scheduled_event");
}

// Bad values are refused, not adjusted to the nearest allowed one.
TEST_F(ScheduleVerbs, AgendaRefusesBadLimitsAndWindows) {
    const std::string bound = ": must be an RFC 3339 timestamp (e.g. \"2027-01-01T00:00:00Z\"), got ";
    struct Case {
        json args;
        std::string message;
    };
    // 0 and 201 are valid u32 values and fail the agenda's range check, while -1 and 2.5 already
    // fail in the parameter reader and so start with "bad params". The window bounds are not
    // trimmed: a leading space is an error here, though remind accepts one in at. An array may be
    // shorter than three elements but not longer.
    const Case cases[] = {
        {{{"limit", 0}}, "agenda: `limit` must be between 1 and 200 (inclusive); got 0"},
        {{{"limit", 201}}, "agenda: `limit` must be between 1 and 200 (inclusive); got 201"},
        {{{"limit", -1}}, "bad params: invalid value: integer `-1`, expected u32"},
        {{{"limit", 2.5}}, "bad params: invalid type: floating point `2.5`, expected u32"},
        {{{"from", "tomorrow"}}, "agenda.from" + bound + "\"tomorrow\""},
        {{{"to", " 2027-01-01T00:00:00Z"}}, "agenda.to" + bound + "\" 2027-01-01T00:00:00Z\""},
        {{{"until", "x"}}, "bad params: unknown field `until`, expected one of `from`, `to`, `limit`"},
        {json::array({nullptr, nullptr, 20, 1}), "bad params: invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(fail("schedule.agenda", c.args), "invalid input: " + c.message);
    // An agenda without events is a success with a count of 0 and an empty array, not null.
    EXPECT_EQ(ok("schedule.agenda", json::object()), (json{{"count", 0}, {"events", json::array()}}));
}

TEST_F(ScheduleVerbs, AgendaLimitKeepsTheFirstSeenOfEqualInstants) {
    // Page order follows the texts: t1, t2, x; t1 and t2 are the same instant, x is earlier.
    pending("00000000-0000-4000-8000-000000000001", "t1", "2027-01-01T10:00:00Z");
    // 11:00 at +01:00 is 10:00 UTC, the same instant as t1. With room for one event, the one met
    // first is kept.
    pending("00000000-0000-4000-8000-000000000002", "t2", "2027-01-01T11:00:00+01:00");
    EXPECT_EQ(agenda({{"limit", 1}}), (std::vector<std::string>{"t1"}));
    // 11:30 at +05:00 is 06:30 UTC. This event is met last but is the earliest, so at limit 2 it
    // pushes out t2 and leaves t1 in place.
    pending("00000000-0000-4000-8000-000000000003", "x", "2027-01-01T11:30:00+05:00");
    EXPECT_EQ(agenda({{"limit", 2}}), (std::vector<std::string>{"x", "t1"}));
    EXPECT_EQ(agenda({{"limit", 3}}), (std::vector<std::string>{"x", "t1", "t2"}));
}

// The agenda reads trigger texts in text order and stops once no later text
// can hold an event it would list; every window and limit gives what a full
// scan by instant gives, whatever the offsets of the texts.
TEST_F(ScheduleVerbs, AgendaMatchesAFullScanByInstant) {
    // A fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(7);
    const std::int64_t base = 1'798'761'600;  // 2027-01-01T00:00:00Z
    // 700 events are well above the largest limit of 200, so the agenda has to choose which ones
    // to return.
    std::vector<std::int64_t> slots(700);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), random);
    std::vector<std::pair<std::int64_t, std::string>> events;  // instant, content
    std::vector<Note> batch;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Slots lie 2400 seconds apart and the extra is 0 to 6 seconds, so no two instants are
        // equal and the expected order is unique. The shuffle separates insertion order from time
        // order.
        const std::int64_t instant = base + slots[i] * 2400 + static_cast<std::int64_t>(i % 7);
        // The remainder is 0 to 112: 0 gives -840 minutes (-14:00), 56 gives 0 and 112 gives 840
        // minutes (+14:00).
        const int offset = static_cast<int>(random() % 113) * 15 - 14 * 60;  // minutes, -14:00 to +14:00
        // The sign is written separately because -30 / 60 is 0 in integer division, and the minus
        // of -00:30 would be lost.
        const std::string suffix =
            fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
        // The text shows local time, so the offset is added to the instant first; parsing
        // subtracts it again.
        std::string text = format_rfc3339(instant + offset * 60, 0, suffix);
        // Position 10 is the separator after the date. A space sorts before 'T' and 't' after it,
        // so texts of one day no longer sort by their time of day.
        if (i % 5 == 0) text[10] = i % 2 ? 't' : ' ';
        Note n;
        n.id = new_uuid_v4();
        n.namespace_ = "local";
        n.kind = "scheduled_event";
        n.status = "active";
        n.content = std::to_string(i);
        n.properties = json{{"status", "pending"}, {"trigger_at", text}};
        batch.push_back(std::move(n));
        events.emplace_back(instant, std::to_string(i));
    }
    // Confirms that all the rows went in; otherwise the comparison below would blame the agenda
    // for missing data.
    ASSERT_EQ(notes()->upsert_notes(batch)->affected, slots.size());
    // Pairs compare by instant first, which gives the order the agenda must produce.
    std::ranges::sort(events);
    // The reference answer: walk all events in instant order, keep those within the inclusive
    // bounds and stop adding at the limit.
    auto scan = [&](std::size_t limit, std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
        std::vector<std::string> out;
        for (const auto& [instant, content] : events) {
            if ((from && instant < *from) || (to && instant > *to)) continue;
            if (out.size() < limit) out.push_back(content);
        }
        return out;
    };
    const std::int64_t day = 86'400;
    // Covers no window, a window open at either end and closed windows. The last one spans 7200
    // seconds, or three slots, with a limit of 1, so the earliest of several matches must be
    // picked.
    const std::tuple<std::size_t, std::optional<std::int64_t>, std::optional<std::int64_t>> cases[] = {
        {20, std::nullopt, std::nullopt},   {200, std::nullopt, std::nullopt},
        {50, base + 5 * day, std::nullopt}, {200, base + 3 * day, base + 4 * day},
        {200, std::nullopt, base + day},    {1, base + 9 * day, base + 9 * day + 7200},
    };
    for (const auto& [limit, from, to] : cases) {
        json params{{"limit", limit}};
        // An unset bound is left out of the parameters altogether.
        if (from) params["from"] = format_rfc3339(*from, 0, "Z");
        if (to) params["to"] = format_rfc3339(*to, 0, "Z");
        EXPECT_EQ(agenda(params), scan(limit, from, to)) << params.dump();
    }
}

TEST_F(ScheduleVerbs, AgendaOrdersByInstantAcrossPages) {
    // Event i reads 00:00 + i minutes at an offset of 2i minutes: the texts
    // ascend while the instants descend, so the earliest come last.
    std::vector<Note> batch;
    // Event 249 reads 04:09 at +08:18, which is 19:51 UTC on the day before; in general event i
    // lies i minutes before midnight UTC. 250 events exceed the largest limit, so some must be
    // dropped.
    for (int i = 0; i < 250; ++i) {
        Note n;
        n.id = new_uuid_v4();
        n.namespace_ = "local";
        n.kind = "scheduled_event";
        n.status = "active";
        n.content = std::to_string(i);
        n.properties = json{{"status", "pending"},
                            {"trigger_at", fmt::format("2027-01-01T{:02}:{:02}:00+{:02}:{:02}", i / 60, i % 60,
                                                       2 * i / 60, 2 * i % 60)}};
        batch.push_back(std::move(n));
    }
    ASSERT_EQ(notes()->upsert_notes(batch)->affected, 250u);
    const auto events = agenda({{"limit", 200}});
    ASSERT_EQ(events.size(), 200u);
    // The 200 earliest are 249 down to 50, so the events with the lowest texts are the ones left
    // out.
    EXPECT_EQ(events.front(), "249");
    EXPECT_EQ(events.back(), "50");
    // Even three results need the whole range of texts to be read, because the earliest instants
    // sit at its end. Stopping once three were found would return 0, 1 and 2.
    EXPECT_EQ(agenda({{"limit", 3}}), (std::vector<std::string>{"249", "248", "247"}));
}

TEST_F(ScheduleVerbs, CancelMarksTheEventOnce) {
    // The repeat rule is there to show that cancelling leaves the other properties as they were.
    const json made = ok("schedule.remind", {{"content", "x"}, {"at", "2027-01-01T00:00:00Z"}, {"repeat", "daily"}});
    const std::string full_id = made["full_id"];
    // Naming the default namespace explicitly is accepted and does not reach the handler as an
    // unknown field.
    const json reply = ok("schedule.cancel", {{"id", full_id}, {"namespace", "local"}});
    const json properties = {{"cancelled_at", "2026-06-01T09:00:00+00:00"},
                             {"event_type", "remind"},
                             {"fired_at", nullptr},
                             {"payload", nullptr},
                             {"repeat", "daily"},
                             {"status", "cancelled"},
                             {"trigger_at", "2027-01-01T00:00:00Z"}};
    EXPECT_EQ(reply, (json{{"cancelled_at", "2026-06-01T09:00:00+00:00"},
                           {"full_id", full_id},
                           {"id", full_id.substr(0, 8)},
                           {"properties", properties},
                           {"status", "cancelled"}}));
    const Note note = stored(made);
    EXPECT_EQ(note.properties, properties);
    // The update time is the pack's clock in microseconds: 1'780'304'400 seconds is
    // 2026-06-01T09:00:00Z.
    EXPECT_EQ(note.updated_at, 1'780'304'400'000'000);
    EXPECT_EQ(note.content, "x");

    // A second cancel is an error and not a silent success. The comparison of whole notes after it
    // shows that neither the cancellation time nor the update time was written again.
    EXPECT_EQ(fail("schedule.cancel", {{"id", full_id}}),
              "invalid input: cancel: event " + full_id + " is already cancelled");
    EXPECT_EQ(stored(made), note);
}

// Cancelling sets its two members in the stored row itself: an update made
// between the call's read and its write stays, a deletion stays deleted.
TEST_F(ScheduleVerbs, CancelKeepsWhatHappenedMeanwhile) {
    const std::string updated = ok("schedule.remind", {{"content", "x"}, {"at", "2027-01-01T00:00:00Z"}})["full_id"];
    // The hook runs when cancel reads the clock, which is after it has read the note and before it
    // writes. The fixture empties the hook before calling it, so it fires once.
    on_clock_ = [&] { ok("update", {{"id", updated}, {"content", "moved"}, {"properties", {{"owner", "b"}}}}); };
    ok("schedule.cancel", {{"id", updated}});
    const Note note = stored(json{{"full_id", updated}});
    // Writing back the note as first read would have restored the old content and lost the owner.
    EXPECT_EQ(note.content, "moved");
    EXPECT_EQ(note.properties->at("owner"), "b");
    EXPECT_EQ(note.properties->at("status"), "cancelled");
    EXPECT_EQ(note.properties->at("cancelled_at"), "2026-06-01T09:00:00+00:00");

    // The reminder must exist before the next hook is set, because remind reads the clock too and
    // would set the hook off.
    const std::string deleted = ok("schedule.remind", {{"content", "y"}, {"at", "2027-01-01T00:00:00Z"}})["full_id"];
    on_clock_ = [&] { ASSERT_TRUE(*notes()->delete_note(*parse_uuid(deleted), DeleteMode::Soft)); };
    // Cancel had already read the event as live, so this answer shows that the write itself
    // notices the deletion.
    EXPECT_EQ(fail("schedule.cancel", {{"id", deleted}}), "not found: cancel: event " + deleted + " not found");
    // The event must not come back to life through the write.
    EXPECT_FALSE(*notes()->get_note(*parse_uuid(deleted)));
}

TEST_F(ScheduleVerbs, CancellationTimeShowsOnlyTheFractionItHas) {
    const std::string id = "abcdef01-2345-4678-8abc-def012345678";
    // The fraction is left out when zero and otherwise printed with three, six or nine digits,
    // whichever is the shortest that is exact: 1500 microseconds become .001500.
    const struct {
        std::chrono::nanoseconds past_nine;
        const char* text;
    } cases[] = {
        {std::chrono::nanoseconds(0), "2026-06-01T09:00:00+00:00"},
        {std::chrono::milliseconds(250), "2026-06-01T09:00:00.250+00:00"},
        {std::chrono::microseconds(1500), "2026-06-01T09:00:00.001500+00:00"},
        {std::chrono::nanoseconds(7), "2026-06-01T09:00:00.000000007+00:00"},
    };
    for (const auto& c : cases) {
        now_ = fixed_now() + c.past_nine;
        // Puts the row back to pending, since a second cancel of the same event would be refused.
        put_note(id, "scheduled_event", json{{"status", "pending"}});
        EXPECT_EQ(ok("schedule.cancel", {{"id", id}})["cancelled_at"], c.text);
    }
    // The trigger-time check reads the same clock: the current instant is not in the future.
    EXPECT_EQ(fail("schedule.remind", {{"content", "x"}, {"at", "2026-06-01T09:00:00.000000007Z"}}),
              "invalid input: remind.at: cannot schedule in the past (got \"2026-06-01T09:00:00.000000007Z\"); use a "
              "future timestamp");
    // The clock still stands 7 nanoseconds past nine from the last case, so 8 nanoseconds is the
    // first instant that passes.
    EXPECT_EQ(ok("schedule.remind", {{"content", "x"}, {"at", "2026-06-01T09:00:00.000000008Z"}})["status"], "pending");
}

// An id may be a full UUID in braces or with a URN prefix, or a hex prefix in either case and
// without hyphens.
TEST_F(ScheduleVerbs, CancelFindsEventsByAnyFormAndPrefix) {
    const std::string base = "abcdef01-2345-4678-8abc-def012345678";
    const struct {
        std::string id;
    } forms[] = {{"{" + base + "}"}, {"URN:UUID:" + base}, {"ABCDEF012345467"},
                 {"abcdef01"},       {"ABCDEF01"},         {"abcdef0123454678"}};
    // Each round writes the event as pending again, so that every form is tried on an event that
    // can be cancelled.
    for (const auto& f : forms) {
        put_note(base, "scheduled_event", json{{"status", "pending"}});
        EXPECT_EQ(ok("schedule.cancel", {{"id", f.id}})["full_id"], base) << f.id;
    }
    // An event without any properties can be cancelled as well: it gains an object with just the
    // two members that cancelling sets.
    put_note(base, "scheduled_event", std::nullopt);
    EXPECT_EQ(ok("schedule.cancel", json::array({"abcdef01"}))["properties"],
              (json{{"cancelled_at", "2026-06-01T09:00:00+00:00"}, {"status", "cancelled"}}));
}

TEST_F(ScheduleVerbs, CancelRefusals) {
    const std::string event = "abcdef01-2345-4678-8abc-def012345678";
    const std::string task = "12345678-0000-4000-8000-000000000000";
    const std::string foreign = "22222222-0000-4000-8000-000000000000";
    const std::string deleted = "33333333-0000-4000-8000-000000000000";
    const std::string odd = "44444444-0000-4000-8000-000000000000";
    put_note(event, "scheduled_event", json{{"status", "pending"}});
    put_note(task, "task", json{{"status", "inbox"}});
    put_note(foreign, "scheduled_event", json{{"status", "pending"}}, "team");
    put_note(deleted, "scheduled_event", json{{"status", "pending"}});
    ASSERT_TRUE(notes()->delete_note(*parse_uuid(deleted), DeleteMode::Soft));
    // An array instead of an object: cancel has no members to set in it and must refuse rather
    // than overwrite it.
    put_note(odd, "scheduled_event", json::array({1}));
    // Full length with one digit that is not hex, so the shape alone must not be enough.
    std::string bad_hex = event;
    bad_hex[3] = 'g';

    struct Case {
        json args;
        std::string message;
    };
    const std::string invalid_id = "; expected full UUID or 8-char hex prefix";
    // Seven characters are one too few for a prefix. A foreign or deleted event gives two
    // different answers: its full UUID is "not found", while its prefix matches no record, because
    // the prefix search sees only live rows of the caller's namespace. A record of the wrong kind
    // is found and then refused by name. An all-digit id must still be sent as a string.
    const Case cases[] = {
        {{{"id", "abcdef0"}}, "invalid input: cancel: invalid id \"abcdef0\"" + invalid_id},
        {{{"id", "abcdefg1"}}, "invalid input: cancel: invalid id \"abcdefg1\"" + invalid_id},
        {{{"id", bad_hex}}, "invalid input: cancel: invalid id \"" + bad_hex + "\"" + invalid_id},
        {{{"id", 12345678}}, "invalid input: bad params: invalid type: integer `12345678`, expected a string"},
        {{{"id", event}, {"force", true}}, "invalid input: bad params: unknown field `force`, expected `id`"},
        {json::object(), "invalid input: bad params: missing field `id`"},
        {json::array(), "invalid input: bad params: invalid length 0, expected struct CancelParams with 1 element"},
        {{{"id", "00000000"}}, "invalid input: cancel: no record matches prefix: \"00000000\""},
        {{{"id", "12345678"}},
         "invalid input: cancel: note " + task + " is kind \"task\", expected \"scheduled_event\""},
        {{{"id", foreign}}, "not found: cancel: event " + foreign + " not found"},
        {{{"id", "22222222"}}, "invalid input: cancel: no record matches prefix: \"22222222\""},
        {{{"id", deleted}}, "not found: cancel: event " + deleted + " not found"},
        {{{"id", "33333333"}}, "invalid input: cancel: no record matches prefix: \"33333333\""},
        {{{"id", odd}},
         "invalid input: cancel: event " + odd +
             " has malformed properties (expected JSON object, got array); cannot mutate"},
    };
    for (const auto& c : cases) EXPECT_EQ(fail("schedule.cancel", c.args), c.message) << c.args.dump();
    // With the right namespace the same id works. The helper is used the other way round here: its
    // text begins with "succeeded" when the call did not fail.
    EXPECT_EQ(fail("schedule.cancel", {{"id", foreign}, {"namespace", "team"}}).substr(0, 9), "succeeded");
}

TEST_F(ScheduleVerbs, SharedPrefixesAreAmbiguousAcrossTables) {
    put_note("abcdef02-0000-4000-8000-000000000000", "scheduled_event", json{{"status", "pending"}});
    Entity e;
    // An entity, not a note, shares the first eight digits. The prefix search covers both tables,
    // so cancel must not simply take the one scheduled event.
    e.id = *parse_uuid("abcdef02-1111-4000-8000-000000000000");
    e.namespace_ = "local";
    e.kind = "concept";
    e.name = "n";
    ASSERT_TRUE((*rt_->entity_store("local"))->upsert_entity(e));
    // Uses call to get the error object itself, because the matches are read from its
    // AmbiguousPrefix alternative and not from the message.
    auto r = call("schedule.cancel", {{"id", "abcdef02"}});
    ASSERT_FALSE(r);
    const auto* ambiguous = r.error().get<RuntimeError::AmbiguousPrefix>();
    ASSERT_NE(ambiguous, nullptr) << r.error().to_string();
    EXPECT_EQ(ambiguous->prefix, "abcdef02");
    EXPECT_EQ(ambiguous->matches.size(), 2u);
}

// The view trusts its caller about the kind: an observation is also shown as "scheduled_event". It
// works on a plain Note, so no database is opened.
TEST(ScheduledEventView, ShowsAnyNoteAsAScheduledEvent) {
    Note n;
    n.id = *parse_uuid("abcdef01-2345-4678-8abc-def012345678");
    n.namespace_ = "ns";
    n.kind = "observation";
    n.content = "c";
    n.created_at = 0;
    // Times are microseconds since the epoch, so this is 1.5 seconds and prints with all six
    // digits, as does the zero above.
    n.updated_at = 1'500'000;
    EXPECT_EQ(scheduled_event_json(n), (json{{"content", "c"},
                                             {"created_at", "1970-01-01T00:00:00.000000Z"},
                                             {"full_id", "abcdef01-2345-4678-8abc-def012345678"},
                                             {"id", "abcdef01"},
                                             {"kind", "scheduled_event"},
                                             {"namespace", "ns"},
                                             {"properties", nullptr},
                                             {"updated_at", "1970-01-01T00:00:01.500000Z"}}));
}

}  // namespace
}  // namespace vantu::schedule
