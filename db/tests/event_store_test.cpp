/*
 * Tests the event store from append to query, on a file and in memory. Appending an event also
 * derives observation rows from its kind, payload and target, and those rows are what the observed
 * and selected filters search later. The tests therefore check three things against each other:
 * the events read back, the raw tables seen through SQL, and the exact errors for bad payloads,
 * damaged rows or a dropped table. Small numbers stand for event ids throughout, which keeps
 * expected results readable.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.hpp"
#include "vantu/db/event_store.hpp"

using namespace vantu;
using store_test::DbKind;
using store_test::TestDb;

namespace {

// Puts the number in the last byte, so a test can recover it from bytes[15] or from the last two
// hex digits of the text.
Uuid event_uid(std::uint8_t n) {
    Uuid id;
    id.bytes[15] = n;
    return id;
}

std::string event_uid_text(std::uint8_t n) { return format_uuid(event_uid(n)); }

// The default namespace is the one the fixture reads, so an event must be given another one to be
// hidden from the store.
Event make_event(std::uint8_t id, EventKind kind, nlohmann::json payload = nlohmann::json::object(),
                 std::int64_t at = 1000, std::string ns = "ev") {
    Event e;
    e.id = event_uid(id);
    e.namespace_ = std::move(ns);
    e.verb = "remember";
    e.substrate = SubstrateKind::Entity;
    e.actor = "agent";
    e.kind = kind;
    e.payload = std::move(payload);
    e.created_at = at;
    return e;
}

class EventStoreTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        // The blanks are trimmed on opening: events stored under "ev" are found by this store.
        auto opened = SqliteEventStore::open(db.backend, "  ev ");
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store = *opened;
    }
    void append(const Event& e) {
        auto r = store->append_event(e);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    // The observation rows of an event as "entity|kind|role|position" lines.
    std::vector<std::string> observations(std::uint8_t id) {
        std::vector<std::string> out;
        // A UUID text has 36 characters, so substr from 35 leaves its last two hex digits. The
        // rows are joined by blanks, which do not occur within a row.
        std::string all = db.scalar(
            "SELECT group_concat(substr(entity_id, 35) || '|' || referent_kind || '|' || role || '|' || position, ' ') "
            "FROM (SELECT * FROM event_observations WHERE event_id = '" +
            event_uid_text(id) + "' ORDER BY role, position)");
        // group_concat over no rows yields NULL, which scalar returns as this text.
        if (all == "NULL") return out;
        std::size_t start = 0;
        for (;;) {
            // For the last piece find returns npos; the length is then larger than what remains,
            // and substr takes the rest before the loop returns.
            auto end = all.find(' ', start);
            out.push_back(all.substr(start, end - start));
            if (end == std::string::npos) return out;
            start = end + 1;
        }
    }
    std::vector<int> ids_of(const EventFilter& filter, PageRequest page = {0, 100}) {
        // The total is switched on for every call, so that each filter and page used in a test
        // also checks it against count_events.
        page.with_total = true;
        auto r = store->query_events(filter, page);
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<int> out;
        if (!r) return out;
        for (const auto& e : r->items) out.push_back(e.id.bytes[15]);
        auto n = store->count_events(filter);
        EXPECT_TRUE(n);
        // Counts all matches, not the page, so this must hold even when the page is empty.
        EXPECT_EQ(r->total, n.value_or(0));
        return out;
    }

    TestDb db{GetParam()};
    std::shared_ptr<EventStore> store;
};

TEST_P(EventStoreTest, RoundTripKeepsEveryField) {
    // The keys are out of order at both levels and the creation time is negative; the time must
    // survive unchanged, and the keys are stored sorted.
    Event e = make_event(1, EventKind::ProposalApplied,
                         nlohmann::json::parse(R"({"z": "é\"", "a": [1, 2.5, null], "m": {"y": 1, "b": 2}})"), -5);
    e.substrate = SubstrateKind::Event;
    e.outcome = EventOutcome::Denied;
    // Larger than a signed 32-bit integer can hold (2147483647) but within the unsigned range.
    e.payload_schema_version = 4000000000u;
    e.profile_state_version = -1;  // the full 64 bits of an unsigned version
    e.duration_us = 1234;
    e.target_id = event_uid(2);
    e.session_id = event_uid(3);
    e.aggregate_kind = "proposal";
    e.aggregate_id = event_uid(4);
    append(e);
    auto got = store->get_event(e.id);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, e);
    EXPECT_EQ(db.scalar("SELECT payload FROM events"), R"({"a":[1,2.5,null],"m":{"b":2,"y":1},"z":"é\""})");
    // Kinds, outcomes and substrates are stored as lowercase words, not as numbers.
    EXPECT_EQ(db.scalar("SELECT kind || ' ' || outcome || ' ' || substrate FROM events"),
              "proposal_applied denied event");

    // With the optional fields left unset, the event must come back equal, not with defaults
    // filled in.
    Event bare = make_event(2, EventKind::Audit);
    append(bare);
    EXPECT_EQ(store->get_event(bare.id).value(), bare);
    // An unknown id is a success with an empty optional, not an error.
    EXPECT_EQ(store->get_event(event_uid(99)).value(), std::nullopt);
}

TEST_P(EventStoreTest, ObservationRowsFollowKindAndPayload) {
    using J = nlohmann::json;
    const std::string a = event_uid_text(0xa), b = event_uid_text(0xb), c = event_uid_text(0xc);
    struct Case {
        const char* name;
        Event event;
        std::vector<std::string> rows;
    };
    // This event and the next two carry a target of their own, so they are built apart from the
    // table.
    Event own_target = make_event(5, EventKind::NoteUpdated, J::object());
    own_target.substrate = SubstrateKind::Note;
    own_target.target_id = event_uid(0xd);
    Event both_targets = make_event(6, EventKind::EntityCreated, J{{"target_id", b}});
    both_targets.target_id = event_uid(0xa);
    // A payload that is an array has no fields to read, so the row comes from the event's own
    // target.
    Event not_object = make_event(11, EventKind::TaskTransitioned, J::array({a}));
    not_object.target_id = event_uid(0xc);
    // Positions follow the place in the payload, not the number of rows: a link with just a target
    // still gets position 1, because 0 belongs to the source. Repeated ids are kept, one row each.
    // A search whose selected list holds objects and not id texts falls back to the reranked list.
    std::vector<Case> cases = {
        {"recall: candidates then selected",
         make_event(1, EventKind::RecallExecuted, J{{"candidates", {a, b}}, {"selected", {b}}}),
         {"0b|note|candidate|1", "0a|note|candidate|0", "0b|note|selected|0"}},
        {"search: selected unreadable, reranked used",
         make_event(2, EventKind::SearchExecuted, J{{"selected", {J{{"id", a}}}}, {"reranked", {c}}}),
         {"0c|note|selected|0"}},
        {"rerank: absent selected gives no rows; final_scores not read",
         make_event(3, EventKind::RerankExecuted, J{{"reranked", {c}}, {"final_scores", "x"}}),
         {}},
        {"rerank: duplicates and other spellings",
         make_event(12, EventKind::RerankExecuted,
                    J{{"candidates", {a, "{" + a + "}", "urn:uuid:" + a, "0000000000000000000000000000000A"}}}),
         {"0a|note|candidate|0", "0a|note|candidate|1", "0a|note|candidate|2", "0a|note|candidate|3"}},
        {"link: only target", make_event(4, EventKind::LinkCreated, J{{"target_id", b}}), {"0b|entity|target|1"}},
        {"link: both",
         make_event(13, EventKind::LinkCreated, J{{"source_id", a}, {"target_id", b}}),
         {"0a|entity|target|0", "0b|entity|target|1"}},
        {"note event with its own target", own_target, {"0d|note|target|0"}},
        {"own target wins over the payload's", both_targets, {"0a|entity|target|0"}},
        {"payload target alone", make_event(7, EventKind::NoteDeleted, J{{"target_id", c}}), {"0c|entity|target|0"}},
        {"feedback", make_event(8, EventKind::FeedbackExplicit, J{{"about_id", a}}), {"0a|entity|signal|0"}},
        {"merged: payload not inspected", make_event(9, EventKind::EntityMerged, J{{"target_id", 5}}), {}},
        {"audit", make_event(10, EventKind::Audit, J{{"candidates", "bad"}}), {}},
        {"payload not an object", not_object, {"0c|entity|target|0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database; each has its own event id, by which its rows are picked
        // out.
        append(c.event);
        auto rows = observations(c.event.id.bytes[15]);
        auto expected = c.rows;
        // The expected rows are listed in reading order and sorted here to match the query.
        std::sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
            // Same order as the query: role, then position.
            auto key = [](const std::string& s) {
                // In "0b|note|candidate|1" the first bar is at index 2, so searching from 3 finds
                // the one after note and leaves "candidate|1". Comparing positions as text works
                // while they have one digit.
                auto p = s.find('|', 3);
                return s.substr(p + 1);
            };
            return key(x) < key(y);
        });
        EXPECT_EQ(rows, expected);
    }
}

TEST_P(EventStoreTest, MalformedPayloadsFailTheAppendAndStoreNothing) {
    using J = nlohmann::json;
    Event null_target = make_event(2, EventKind::NoteUpdated, J{{"target_id", nullptr}});
    null_target.target_id = event_uid(0xd);  // its own target does not excuse the payload
    struct Case {
        Event event;
        const char* text;
    };
    // Texts that end in a colon and a blank are beginnings of messages, whose remaining detail is
    // left unchecked. In the search case selected and reranked are wrong too, but final_scores is
    // the field reported.
    std::vector<Case> cases = {
        {make_event(1, EventKind::RecallExecuted, J{{"candidates", "x"}}),
         "invalid payload for recall_executed.candidates: expected array"},
        {null_target, "invalid payload for note_updated.target_id: expected UUID string"},
        {make_event(3, EventKind::LinkCreated, J{{"source_id", 7}}),
         "invalid payload for link_created.source_id: expected UUID string"},
        {make_event(4, EventKind::SearchExecuted, J{{"selected", 1}, {"reranked", 2}, {"final_scores", {"nope"}}}),
         "invalid payload for search_executed.final_scores: "},
        {make_event(5, EventKind::FeedbackExplicit, J{{"about_id", "not-a-uuid"}}),
         "invalid payload for feedback_explicit.about_id: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = store->append_event(c.event);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StorageError::Kind::Driver);
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix.
        EXPECT_EQ(r.error().to_string().rfind(
                      std::string("backend driver error in Events during append_event: ") + c.text, 0),
                  0u)
            << r.error().to_string();
    }
    // Neither table may keep a trace: a payload error must not leave an event without its
    // observations.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "0");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event_observations"), "0");
}

TEST_P(EventStoreTest, AppendsAreAllOrNothing) {
    Event first = make_event(1, EventKind::Audit, {{"n", 1}});
    append(first);
    Event again = first;
    // Same id with another payload. An append is not an upsert, so it fails and the first version
    // stays.
    again.payload = {{"n", 2}};
    auto dup = store->append_event(again);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().to_string().find("during append_event"), std::string::npos);
    EXPECT_EQ(store->get_event(first.id).value(), first);

    auto empty = store->append_events({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (BatchWriteSummary{"", 0, 0, 0}));

    // The fault is in the middle event. Unlike a batch of entities, this one fails as a whole: 2
    // and 4 are not stored either.
    auto bad = store->append_events({make_event(2, EventKind::Audit),
                                     make_event(3, EventKind::LinkCreated, {{"source_id", {1}}}),
                                     make_event(4, EventKind::Audit)});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "backend driver error in Events during append_events: invalid payload for link_created.source_id: "
              "expected UUID string");
    // Event 5 is new, but the repeated id 1 undoes it too, so the table still holds one event.
    auto with_dup = store->append_events({make_event(5, EventKind::Audit), make_event(1, EventKind::Audit)});
    ASSERT_FALSE(with_dup);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "1");

    // Uses ids 2 and 3 again, which works because the failed batch left neither behind.
    auto good = store->append_events({make_event(2, EventKind::FeedbackExplicit, {{"about_id", event_uid_text(9)}}),
                                      make_event(3, EventKind::Audit)});
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (BatchWriteSummary{"", 2, 2, 0}));
    // The feedback event gives one observation and the audit event none.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM event_observations"), "1");
}

TEST_P(EventStoreTest, FiltersOrderAndPages) {
    using J = nlohmann::json;
    const std::string proposal = event_uid_text(0x70);
    Event e1 = make_event(1, EventKind::RecallExecuted,
                          J{{"candidates", {event_uid_text(0xa)}}, {"selected", {event_uid_text(0xb)}}}, 100);
    Event e2 = make_event(2, EventKind::NoteCreated, J::object(), 200);
    e2.substrate = SubstrateKind::Note;
    e2.session_id = event_uid(0x50);
    e2.actor = "human";
    Event e3 = make_event(3, EventKind::ProposalCreated, J{{"proposal_id", proposal}}, 300);
    e3.verb = "propose";
    // Holds the same proposal id in braces. The filter compares the stored text with the plain
    // lowercase form, so it finds event 3 and not this one. Both are created at 300, which also
    // sets up the tie on time.
    Event e4 = make_event(4, EventKind::ProposalApplied, J{{"proposal_id", "{" + proposal + "}"}}, 300);
    Event e5 = make_event(5, EventKind::RecallExecuted, J{{"candidates", {event_uid_text(0xb)}}}, 400);
    for (const auto& e : {e1, e2, e3, e4, e5}) append(e);
    // Stored under another namespace: kept, but never read through this store.
    append(make_event(6, EventKind::Audit, J::object(), 999, "elsewhere"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "6");
    EXPECT_EQ(store->get_event(event_uid(6)).value(), std::nullopt);

    struct Case {
        const char* name;
        EventFilter filter;
        std::vector<int> expected;
    };
    // Id 0xb is a selected result in event 1 and a candidate in event 5. The observed filter gives
    // 5 alone and the selected filter 1 alone, so each looks at its own role. Listing an id twice
    // does not return the event twice. In the case with kinds and actor, event 2 has a listed kind
    // but another actor.
    std::vector<Case> cases = {
        {"nothing: newest first, ties by id descending", {}, {5, 4, 3, 2, 1}},
        {"ids", {.ids = {event_uid(1), event_uid(6), event_uid(3)}}, {3, 1}},
        {"kinds and actor",
         {.kinds = {EventKind::RecallExecuted, EventKind::NoteCreated}, .actors = {"agent"}},
         {5, 1}},
        {"verbs", {.verbs = {"propose"}}, {3}},
        {"substrates", {.substrates = {SubstrateKind::Note}}, {2}},
        {"after is exclusive", {.created_after = 200}, {5, 4, 3}},
        {"before is exclusive", {.created_before = 300}, {2, 1}},
        {"session", {.session_id = event_uid(0x50)}, {2}},
        {"observed candidates", {.observed_ids = {event_uid(0xb)}}, {5}},
        {"selected", {.selected_ids = {event_uid(0xb), event_uid(0xb)}}, {1}},
        {"proposal: lowercase text only", {.proposal_id = event_uid(0x70)}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(c.filter), c.expected);
    }
    // Of 5, 4, 3, 2, 1 the offset skips the first and the limit takes two.
    EXPECT_EQ(ids_of({}, {1, 2}), (std::vector<int>{4, 3}));
    auto zero = store->query_events({}, {0, 0, true});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->items.empty());
    EXPECT_EQ(zero->total, 5u);
    // An offset past the end gives an empty page, not an error.
    EXPECT_EQ(ids_of({}, {50, 10}), std::vector<int>{});
}

TEST_P(EventStoreTest, StoredRowsAreDecodedAsWritten) {
    append(make_event(1, EventKind::Audit));
    // 4294967297 is 2^32 + 1; reading keeps the low 32 bits, which gives 1. The spellings Note and
    // AUDIT are accepted here, while NOTE is refused in the cases below.
    db.exec("UPDATE events SET payload_schema_version = 4294967297, substrate = 'Note', kind = 'AUDIT'");
    auto got = store->get_event(event_uid(1));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)->payload_schema_version, 1u);
    EXPECT_EQ((*got)->substrate, SubstrateKind::Note);
    EXPECT_EQ((*got)->kind, EventKind::Audit);

    // The damage is one assignment for an UPDATE, the text the start of the error it must cause.
    struct Case {
        const char* damage;
        const char* text;
    };
    // The payload index would refuse text that is not JSON.
    db.exec("DROP INDEX idx_events_payload_proposal_id");
    for (const Case& c : std::vector<Case>{
             {"outcome = 'Success'", "Conversion error from type Text at index: 0, unknown EventOutcome: Success"},
             {"substrate = 'NOTE'", "Conversion error from type Text at index: 0, unknown SubstrateKind: NOTE"},
             {"kind = 'nope'", "Conversion error from type Text at index: 0, unknown EventKind: nope"},
             {"payload = '{'", "Conversion error from type Text at index: 7"},
             {"session_id = 'abc'", "Conversion error from type Text at index: 0"},
             {"duration_us = 'slow'", "Invalid column type"},
         }) {
        SCOPED_TRACE(c.damage);
        // Each case starts from a fresh row, so that the damage of the one before cannot be what
        // fails.
        db.exec("DELETE FROM events");
        append(make_event(1, EventKind::Audit));
        db.exec(std::string("UPDATE events SET ") + c.damage);
        auto bad = store->query_events({}, {0, 10});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().to_string().rfind(
                      std::string("backend driver error in Events during query_events: ") + c.text, 0),
                  0u)
            << bad.error().to_string();
    }
}

TEST_P(EventStoreTest, FiltersNeedingMissingSchemaFailBeforeAnyEventStatement) {
    append(make_event(1, EventKind::Audit));
    // Stands for a database whose schema lacks this table.
    db.exec("DROP TABLE event_observations");
    auto r = store->query_events({.observed_ids = {event_uid(1)}}, {0, 10});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "backend driver error in Events during query_events: event filter requires missing schema element "
              "event_observations; run migrations");
    // Selected ids are looked up in the same table as observed ones, so counting with them fails
    // with the same message under its own operation name.
    auto n = store->count_events({.selected_ids = {event_uid(1)}});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(),
              "backend driver error in Events during count_events: event filter requires missing schema element "
              "event_observations; run migrations");
    // A filter that does not need the missing table still works.
    EXPECT_EQ(store->count_events({}).value(), 1u);
}

TEST(EventStoreOpen, RefusesABlankNamespace) {
    TestDb db(DbKind::Memory);
    // Blanks and tabs alone count as empty, and the check happens on opening, before any event is
    // handled.
    auto r = SqliteEventStore::open(db.backend, " \t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid data: events namespace must be non-empty");
}

// Runs each parameterised test above on both kinds of database.
INSTANTIATE_TEST_SUITE_P(Db, EventStoreTest, ::testing::Values(DbKind::File, DbKind::Memory), store_test::kind_name);

}  // namespace
