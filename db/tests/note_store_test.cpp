/*
 * Exercises the SQLite note store through its own calls and, where the stored form matters,
 * through direct SQL on the same database. The parameterized cases run over a database file and
 * again over an in-memory database: each opens a store, writes notes built by make_note and
 * compares what comes back. Direct SQL also plants what the store itself would not write, such as
 * triggers that refuse a row or cells that cannot be decoded. The remaining cases build their own
 * databases to look at path checks, refused connections, a busy writer and reads that follow a
 * write.
 */
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <set>

#include "store_fixture.hpp"
#include "vantu/db/note_store.hpp"

using namespace vantu;
using store_test::DbKind;
using store_test::TestDb;

namespace {

// Builds a live note with a fresh random id, so two notes share an id only when a test copies one.
// The content is built from *n.name because the parameter `name` has already been moved from by
// then.
Note make_note(std::string name, std::int64_t created_at = 1000, std::string ns = "local",
               std::string kind = "observation", std::optional<nlohmann::json> properties = std::nullopt) {
    Note n;
    n.id = new_uuid_v4();
    n.namespace_ = std::move(ns);
    n.kind = std::move(kind);
    n.status = "active";
    n.name = std::move(name);
    n.content = "content of " + *n.name;
    n.created_at = created_at;
    n.updated_at = created_at;
    n.properties = std::move(properties);
    return n;
}

// For results whose order is not under test. Equal names merge in the set, so a duplicate row
// shows only in a separate check of the size or the total.
std::set<std::string> note_names(const std::vector<Note>& notes) {
    std::set<std::string> out;
    for (const auto& n : notes) out.insert(n.name.value_or("<unnamed>"));
    return out;
}

// Keeps order and duplicates, for the tests of sorting and paging.
std::vector<std::string> ordered_names(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.name.value_or("<unnamed>"));
    return out;
}

class NoteStoreTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        auto opened = SqliteNoteStore::open(db.backend, "local");
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store = *opened;
    }
    // Writes by id, so calling it again with the same note puts the row back to that state. Some
    // tests rely on this to undo a change.
    void put(const Note& n) {
        auto r = store->upsert_note(n);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    // Declared before the store, so it is created first and destroyed last: the store goes away
    // while the database it works on still exists.
    TestDb db{GetParam()};
    std::shared_ptr<NoteStore> store;
};

TEST_P(NoteStoreTest, RoundTripKeepsEveryFieldAndStoresCanonicalForms) {
    Note n = make_note("full", 1700000000000000, "team:a", "insight",
                       nlohmann::json::parse(R"({"zeta": 1, "alpha": {"b": [1, 2], "a": null}})"));
    n.salience = 0.75;
    n.decay_factor = 0.5;
    n.expires_at = 1800000000000000;
    n.content = "";
    put(n);

    // get_note answers in two layers: the outer one says whether the read worked, the inner one
    // whether a live note was found. Both have to be checked before the double dereference.
    auto got = store->get_note(n.id);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, n);

    std::string id = format_uuid(n.id);
    // The stored text has its keys sorted at both levels, no blanks, and the inner null kept,
    // although the note was built with zeta ahead of alpha.
    EXPECT_EQ(db.scalar("SELECT properties FROM notes WHERE id = '" + id + "'"),
              R"({"alpha":{"a":null,"b":[1,2]},"zeta":1})");
    // In SQL a comparison of NULL with '' is not true, so a count of 1 shows that empty content is
    // stored as empty text and not as NULL.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + id + "' AND content = ''"), "1");

    // An empty object and absent properties are two different states: the first is stored as {}
    // and the second as SQL NULL. Reading `bare` back also shows that a missing name stays
    // missing.
    Note bare = make_note("bare");
    bare.name.reset();
    bare.properties = nlohmann::json::object();
    put(bare);
    Note none = make_note("none");
    put(none);
    EXPECT_EQ(db.scalar("SELECT properties FROM notes WHERE id = '" + format_uuid(bare.id) + "'"), "{}");
    EXPECT_EQ(db.scalar("SELECT properties IS NULL FROM notes WHERE id = '" + format_uuid(none.id) + "'"), "1");
    EXPECT_EQ(**store->get_note(bare.id), bare);
}

TEST_P(NoteStoreTest, UpsertReplacesTheRowAndRevivesASoftDeletedOne) {
    Note n = make_note("first");
    put(n);
    ASSERT_TRUE(*store->delete_note(n.id, DeleteMode::Soft));
    EXPECT_FALSE(store->get_note(n.id)->has_value());

    // The copy keeps the id and changes even the namespace. That one row remains afterwards shows
    // that the id alone decides which row is written, and that writing it again lifts the soft
    // delete.
    Note again = n;
    again.name = "second";
    again.status = "pending";
    again.namespace_ = "other";
    put(again);
    auto got = store->get_note(n.id);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, again);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM notes"), "1");
}

TEST_P(NoteStoreTest, PropertiesAreReplacedOnlyWhenTheComparedValueHolds) {
    Note live = make_note("live", 1000, "local", "task", nlohmann::json{{"status", "inbox"}, {"owner", "a"}});
    Note gone = make_note("gone", 1000, "local", "task", nlohmann::json{{"status", "inbox"}});
    put(live);
    put(gone);
    ASSERT_TRUE(*store->delete_note(gone.id, DeleteMode::Soft));
    struct Case {
        Uuid id;
        std::string expected;
        std::uint64_t changed;
    };
    // The cases run in this order against the same rows. The first must leave `live` at inbox, the
    // fourth moves it to next, and the fifth repeats that call, finds next instead of inbox and
    // changes nothing.
    const std::vector<Case> cases = {
        {live.id, "next", 0},                                // another value is stored
        {gone.id, "inbox", 0},                               // deleted
        {new_uuid_v4(), "inbox", 0},                         // missing
        {live.id, "inbox", 1},       {live.id, "inbox", 0},  // the first move already changed it
    };
    for (const Case& c : cases) {
        auto changed =
            store->replace_properties_if(c.id, "status", c.expected, R"({"status":"next"})", 2000, std::nullopt);
        ASSERT_TRUE(changed) << changed.error().to_string();
        EXPECT_EQ(*changed, c.changed) << c.expected;
    }
    auto got = store->get_note(live.id);
    ASSERT_TRUE(got && *got);
    // The member `owner` is gone: the call puts the given object in place of the old one and does
    // not merge the two.
    EXPECT_EQ((*got)->properties, (nlohmann::json{{"status", "next"}}));
    EXPECT_EQ((*got)->updated_at, 2000);
}

TEST_P(NoteStoreTest, AMissingOrNonTextValueComparesAsTheGivenDefault) {
    // Five stored forms: no properties at all, an object without the member, a number where text
    // is expected, a JSON string in place of an object, and the matching text.
    const std::vector<std::optional<nlohmann::json>> stored = {std::nullopt, nlohmann::json::object(),
                                                               nlohmann::json{{"status", 5}}, nlohmann::json("text"),
                                                               nlohmann::json{{"status", "inbox"}}};
    for (const auto& properties : stored) {
        Note n = make_note("n", 1000, "local", "task", properties);
        put(n);
        // Without a default only the stored text "inbox" compares equal, so the result is 1 for
        // the last form and 0 for the others. contains() is false for a value that is not an
        // object, so the plain string never reaches the subscript.
        EXPECT_EQ(*store->replace_properties_if(n.id, "status", "inbox", R"({"status":"next"})", 2000, std::nullopt),
                  properties && properties->contains("status") && (*properties)["status"] == "inbox" ? 1u : 0u);
        // Restores the stored form, since the call above has just changed the last one to next.
        // With "inbox" given as the default, all five forms now match.
        put(n);
        EXPECT_EQ(*store->replace_properties_if(n.id, "status", "inbox", R"({"status":"next"})", 2000, "inbox"), 1u);
        EXPECT_EQ((*store->get_note(n.id))->properties, (nlohmann::json{{"status", "next"}}));
    }
}

TEST_P(NoteStoreTest, SetPropertiesChangesOnlyItsMembersOfALiveNote) {
    Note n = make_note("n", 1000, "local", "message", nlohmann::json{{"direction", "inbound"}, {"x", 1}});
    Note bare = make_note("bare", 1000, "local", "message");
    Note odd = make_note("odd", 1000, "local", "message", nlohmann::json::array({1}));
    Note out = make_note("out", 1000, "local", "message", nlohmann::json{{"direction", "outbound"}});
    Note gone = make_note("gone", 1000, "local", "message", nlohmann::json::object());
    for (const Note* note : {&n, &bare, &odd, &out, &gone}) put(*note);
    ASSERT_TRUE(*store->delete_note(gone.id, DeleteMode::Soft));
    const std::pair<std::string, std::string> unless{"direction", "outbound"};
    const nlohmann::json members{{"read", true}, {"at", "t"}};
    // Returns the merged object, or nullopt when the note did not qualify. A driver error also
    // ends as nullopt, but by then the EXPECT has recorded it, so the two are not mixed up.
    auto set = [&](const Note& note, std::string ns = "local") {
        auto r = store->set_properties_if(note.id, ns, members, 2000, unless);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::nullopt;
    };
    EXPECT_EQ(set(n), (nlohmann::json{{"at", "t"}, {"direction", "inbound"}, {"read", true}, {"x", 1}}));
    // Calls set(n) once more on a note that is already changed. Assigning the same members again
    // gives the same object, so the comparison holds whichever argument is evaluated first.
    EXPECT_EQ((*store->get_note(n.id))->properties, set(n));
    EXPECT_EQ((*store->get_note(n.id))->updated_at, 2000);
    // A note without properties is treated as one with an empty object, so the result holds just
    // the two new members.
    EXPECT_EQ(set(bare), (nlohmann::json{{"at", "t"}, {"read", true}}));
    // Four reasons to leave a note alone, each answered with nullopt and not with an error:
    // another namespace, properties that are an array, the excluded member holding its excluded
    // value, and a soft delete.
    EXPECT_EQ(set(n, "other"), std::nullopt);
    EXPECT_EQ(set(odd), std::nullopt);
    EXPECT_EQ(set(out), std::nullopt);
    EXPECT_EQ(set(gone), std::nullopt);
    EXPECT_FALSE(*store->get_note(gone.id));
    // A member name containing a blank is refused as an error, unlike the notes above that merely
    // do not qualify.
    EXPECT_FALSE(store->set_properties_if(n.id, "local", nlohmann::json{{"a b", 1}}, 2000, std::nullopt));
}

TEST_P(NoteStoreTest, IdsWithAPrefixAreARangeOfLiveNotesOfTheNamespace) {
    auto with_id = [&](const char* id, std::string ns = "local") {
        Note n = make_note("n", 1000, std::move(ns));
        n.id = *parse_uuid(id);
        put(n);
        return n;
    };
    // Stored with the higher id first, so the sorted answer below cannot come from the order of
    // insertion.
    with_id("abcdef01-0000-4000-8000-000000000002");
    with_id("abcdef01-0000-4000-8000-000000000001");
    with_id("abcdef02-0000-4000-8000-000000000001");
    with_id("abcdef01-0000-4000-8000-000000000003", "other");
    const Note gone = with_id("abcdef01-0000-4000-8000-000000000000");
    ASSERT_TRUE(*store->delete_note(gone.id, DeleteMode::Soft));
    // The prefix is given in capitals and still finds the lowercase ids. Two of the five qualify:
    // one begins with abcdef02, one lies in another namespace and one is deleted.
    EXPECT_EQ(
        *store->ids_with_prefix("local", "ABCDEF01", 5),
        (std::vector<std::string>{"abcdef01-0000-4000-8000-000000000001", "abcdef01-0000-4000-8000-000000000002"}));
    // The shorter prefix also covers abcdef02, hence 3. A complete id is a valid prefix of itself,
    // and the last argument caps the answer: with 1, a single id comes back although three match.
    EXPECT_EQ(store->ids_with_prefix("local", "abcdef0", 5)->size(), 3u);
    EXPECT_EQ(store->ids_with_prefix("local", "abcdef01-0000-4000-8000-000000000002", 5)->size(), 1u);
    EXPECT_EQ(store->ids_with_prefix("local", "abcdef", 1)->size(), 1u);
    EXPECT_TRUE(store->ids_with_prefix("local", "abcdef03", 5)->empty());
}

TEST_P(NoteStoreTest, UpsertKeepsRowsThatReferenceTheNote) {
    // With foreign keys enforced, the cascade turns any delete of the parent into a lost child
    // row. A write that deletes and inserts again would empty this table, so the final count of 1
    // shows that both the single and the batch call update in place.
    db.exec("CREATE TABLE note_children (note_id TEXT REFERENCES notes(id) ON DELETE CASCADE)");
    Note n = make_note("parent");
    put(n);
    db.exec("INSERT INTO note_children VALUES ('" + format_uuid(n.id) + "')");
    n.content = "changed";
    put(n);
    ASSERT_TRUE(store->upsert_notes({n}).has_value());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM note_children"), "1");
}

TEST_P(NoteStoreTest, BatchSummaries) {
    // RAISE(ABORT) undoes the current statement only and leaves the transaction open. This gives a
    // note that fails on its own, after which the batch can go on to the next one.
    db.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON notes WHEN NEW.kind = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad note refused'); END");

    auto empty = store->upsert_notes({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (BatchWriteSummary{"", 0, 0, 0}));

    Note a = make_note("a"), b = make_note("b", 1000, "local", "bad"), c = make_note("c");
    auto one_failing = store->upsert_notes({a, b, c});
    // Some failed notes do not make the call itself fail. The result is a summary in which
    // affected and failed add up to attempted, here 2 + 1 = 3, with the text of the first error.
    ASSERT_TRUE(one_failing.has_value()) << one_failing.error().to_string();
    EXPECT_EQ(one_failing->attempted, 3u);
    EXPECT_EQ(one_failing->affected, 2u);
    EXPECT_EQ(one_failing->failed, 1u);
    EXPECT_NE(one_failing->first_error.find("bad note refused"), std::string::npos) << one_failing->first_error;
    EXPECT_TRUE(store->get_note(a.id)->has_value());
    EXPECT_TRUE(store->get_note(c.id)->has_value());

    Note d = make_note("d"), d_later = d;
    d_later.name = "d later";
    auto duplicates = store->upsert_notes({d, d_later});
    ASSERT_TRUE(duplicates.has_value());
    // Both writes go to the same id and each counts as affected, although only one row remains.
    // The later one wins.
    EXPECT_EQ(*duplicates, (BatchWriteSummary{"", 2, 2, 0}));
    EXPECT_EQ((*store->get_note(d.id))->name, "d later");

    // Even when every note is refused the call returns a summary and not an error.
    auto all_failing = store->upsert_notes({make_note("x", 1, "local", "bad"), make_note("y", 1, "local", "bad")});
    ASSERT_TRUE(all_failing.has_value());
    EXPECT_EQ(all_failing->failed, 2u);
    EXPECT_EQ(all_failing->affected, 0u);
}

TEST_P(NoteStoreTest, BatchStopsWhenSqliteRolledTheTransactionBack) {
    // RAISE(ROLLBACK) ends the whole transaction, unlike the ABORT used in the test above. Going
    // on to the third note would write it outside the batch, so the call has to stop and report an
    // error.
    db.exec(
        "CREATE TRIGGER roll_back BEFORE INSERT ON notes WHEN NEW.kind = 'fatal' "
        "BEGIN SELECT RAISE(ROLLBACK, 'whole batch rolled back'); END");
    auto r = store->upsert_notes({make_note("a"), make_note("b", 1, "local", "fatal"), make_note("c")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StorageError::Kind::Driver);
    EXPECT_EQ(r.error().operation, "upsert_notes");
    EXPECT_NE(r.error().to_string().find("whole batch rolled back"), std::string::npos);
    // The first note had been written before the rollback and is undone with it; the third was not
    // attempted. Hence no rows at all.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM notes"), "0");
    // The writer is left without an open transaction.
    put(make_note("after"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM notes"), "1");
}

TEST_P(NoteStoreTest, PropertiesThatCannotBeWrittenAsJsonAreRefused) {
    // Storing an empty text instead would leave a row that no read can decode.
    Note bad = make_note("bad", 1, "local", "observation", nlohmann::json{{"k", std::string("\xff\xfe")}});
    // The bytes ff fe are not valid UTF-8, and the JSON library refuses to serialize such a
    // string. A single write returns this as an error; a batch counts the note as failed and still
    // stores the good one.
    auto single = store->upsert_note(bad);
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().operation, "upsert_note");
    auto batch = store->upsert_notes({bad, make_note("good")});
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->failed, 1u);
    EXPECT_EQ(batch->affected, 1u);
    EXPECT_EQ(*store->count_notes("local", std::nullopt), 1u);
    // A query has to decode every row it returns, so its success shows that no unreadable row was
    // left behind.
    EXPECT_TRUE(store->query_notes("local", std::nullopt, {0, 10}).has_value());
}

TEST_P(NoteStoreTest, DeleteModesAndTheirResults) {
    // The note lies outside the namespace the store was opened with, yet the deletes below find
    // it: they go by id alone.
    Note n = make_note("n", 1000, "elsewhere");
    put(n);
    EXPECT_FALSE(*store->delete_note(new_uuid_v4(), DeleteMode::Soft));
    EXPECT_FALSE(*store->delete_note(new_uuid_v4(), DeleteMode::Hard));

    ASSERT_TRUE(*store->delete_note(n.id, DeleteMode::Soft));
    std::string id = format_uuid(n.id);
    EXPECT_EQ(db.scalar("SELECT status FROM notes WHERE id = '" + id + "'"), "deleted");
    std::string deleted_at = db.scalar("SELECT deleted_at FROM notes WHERE id = '" + id + "'");
    EXPECT_NE(deleted_at, "NULL");

    // A second soft delete finds no live row. It returns false and must not move the time of the
    // first one.
    EXPECT_FALSE(*store->delete_note(n.id, DeleteMode::Soft));
    EXPECT_EQ(db.scalar("SELECT deleted_at FROM notes WHERE id = '" + id + "'"), deleted_at);

    // A hard delete also takes a row that is already soft-deleted, and removes it for good.
    EXPECT_TRUE(*store->delete_note(n.id, DeleteMode::Hard));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM notes"), "0");
}

TEST_P(NoteStoreTest, CountsAndPagesOfLiveNotes) {
    for (int i = 0; i < 5; ++i) put(make_note("n" + std::to_string(i), 1000 + i));
    put(make_note("task", 2000, "local", "task"));
    Note expired = make_note("expired", 500);
    expired.expires_at = 1;
    put(expired);
    Note gone = make_note("gone", 3000);
    put(gone);
    ASSERT_TRUE(*store->delete_note(gone.id, DeleteMode::Soft));
    put(make_note("foreign", 4000, "other"));

    // The five numbered notes, `task` and `expired` make 7. An expiry time in the past does not
    // hide a note, whereas the deleted note and the one from the other namespace are left out.
    EXPECT_EQ(*store->count_notes("local", std::nullopt), 7u);
    EXPECT_EQ(*store->count_notes("local", "task"), 1u);
    EXPECT_EQ(*store->count_notes("local", "Task"), 0u);
    EXPECT_EQ(*store->count_notes("nobody", std::nullopt), 0u);

    // The newest created_at comes first: task at 2000, then n4 at 1004, n3 and n2. Offset 1 skips
    // task and limit 3 takes the next three, while the total still counts all 7.
    auto page = store->query_notes("local", std::nullopt, {1, 3, true});
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(page->total, 7u);
    EXPECT_EQ(ordered_names(page->items), (std::vector<std::string>{"n4", "n3", "n2"}));
    // Without asking for the total the same rows come back without it.
    auto uncounted = store->query_notes("local", std::nullopt, {1, 3});
    EXPECT_EQ(uncounted->total, std::nullopt);
    EXPECT_EQ(ordered_names(uncounted->items), ordered_names(page->items));

    auto kinds = store->query_notes("local", "task", {0, 10, true});
    EXPECT_EQ(ordered_names(kinds->items), (std::vector<std::string>{"task"}));
    EXPECT_EQ(kinds->total, 1u);

    // A limit of zero, an offset equal to the total and one far beyond it are ordinary requests:
    // each gives an empty page and the full total.
    for (PageRequest window : {PageRequest{0, 0, true}, PageRequest{7, 5, true}, PageRequest{100, 5, true}}) {
        auto w = store->query_notes("local", std::nullopt, window);
        ASSERT_TRUE(w.has_value());
        EXPECT_TRUE(w->items.empty());
        EXPECT_EQ(w->total, 7u);
    }
    auto none = store->query_notes("nobody", std::nullopt, {0, 10, true});
    EXPECT_TRUE(none->items.empty());
    EXPECT_EQ(none->total, 0u);

    // A filter with nothing set gives the same page as the plain query.
    auto plain = store->query_notes_filtered("local", NoteFilter{}, {0, 20});
    EXPECT_EQ(ordered_names(plain->items), ordered_names(store->query_notes("local", std::nullopt, {0, 20})->items));
}

TEST_P(NoteStoreTest, PropertyPredicates) {
    put(make_note("t", 1, "local", "observation", nlohmann::json{{"flag", true}, {"n", 3}, {"s", "x"}}));
    put(make_note("f", 2, "local", "observation", nlohmann::json{{"flag", false}, {"n", 5}, {"s", "y"}}));
    put(make_note("null", 3, "local", "observation", nlohmann::json{{"flag", nullptr}, {"n", 7}}));
    put(make_note("absent", 4, "local", "observation", nlohmann::json::object()));
    put(make_note("text", 5, "local", "observation", nlohmann::json{{"flag", "true"}, {"n", 6.5}}));

    using P = PropertyPredicate;
    struct Case {
        std::string label;
        std::vector<P> predicates;
        std::set<std::string> expected;
    };
    // A text value compares as its bare characters, a JSON string with its quotes, so the same
    // letter matches in the first case only. Equality with null follows SQL and is not true for
    // any row. Ne also needs a stored value: `null`, `absent` and `text` have no s, so only f is
    // left.
    std::vector<Case> cases = {
        {"Eq text", {P{"$.s", PropertyOp::Eq, SqlValue::text("x")}}, {"t"}},
        {"Eq json string keeps its quotes", {P{"$.s", PropertyOp::Eq, SqlValue::json("x")}}, {}},
        {"Eq null matches nothing", {P{"$.flag", PropertyOp::Eq, SqlValue::null()}}, {}},
        {"Eq bool true", {P{"$.flag", PropertyOp::Eq, SqlValue::boolean(true)}}, {"t"}},
        {"EqOrNull bool false", {P{"$.flag", PropertyOp::EqOrNull, SqlValue::boolean(false)}}, {"f", "null", "absent"}},
        {"Ne", {P{"$.s", PropertyOp::Ne, SqlValue::text("x")}}, {"f"}},
        {"range",
         {P{"$.n", PropertyOp::Gte, SqlValue::integer(3)}, P{"$.n", PropertyOp::Lt, SqlValue::integer(7)}},
         {"t", "f", "text"}},
        {"Lte and Gt",
         {P{"$.n", PropertyOp::Lte, SqlValue::integer(6)}, P{"$.n", PropertyOp::Gt, SqlValue::integer(3)}},
         {"f"}},
        {"TypeIs true", {P{"$.flag", PropertyOp::TypeIs, SqlValue::text("true")}}, {"t"}},
        {"TypeIsNot true",
         {P{"$.flag", PropertyOp::TypeIsNot, SqlValue::text("true")}},
         {"f", "null", "absent", "text"}},
    };
    // Several predicates must all hold. The stored n are 3, 5, 7 and 6.5, so from 3 to below 7
    // gives t, f and text, while above 3 and up to 6 leaves only 5. The type tests look at the
    // JSON type, so the text "true" in the note `text` does not count as a boolean.
    for (const auto& c : cases) {
        NoteFilter filter;
        filter.properties = c.predicates;
        auto page = store->query_notes_filtered("local", filter, {0, 50, true});
        ASSERT_TRUE(page.has_value()) << c.label << ": " << page.error().to_string();
        EXPECT_EQ(note_names(page->items), c.expected) << c.label;
        EXPECT_EQ(page->total, c.expected.size()) << c.label;
    }

    // Time stamps compare as microseconds, identifiers as their lowercase text.
    Uuid ref = *parse_uuid("123e4567-e89b-12d3-a456-426614174000");
    put(make_note("typed", 6, "local", "typed",
                  nlohmann::json{{"at", 1'700'000'000'000'001}, {"ref", "123e4567-e89b-12d3-a456-426614174000"}}));
    // The time ends in a single microsecond, so rounding to milliseconds or seconds on the way to
    // the database would make the match fail.
    NoteFilter typed;
    typed.properties = {
        P{"$.at", PropertyOp::Eq, SqlValue::timestamp(SqlTimestamp(std::chrono::microseconds(1'700'000'000'000'001)))},
        P{"$.ref", PropertyOp::Eq, SqlValue::uuid(ref)}};
    EXPECT_EQ(note_names(store->query_notes_filtered("local", typed, {0, 50})->items),
              (std::set<std::string>{"typed"}));

    // Four notes have an n of at least 0, but none of them is an insight, so the kind and the
    // predicates must be applied together to reach 0.
    NoteFilter with_kind;
    with_kind.kind = "insight";
    with_kind.properties = {P{"$.n", PropertyOp::Gte, SqlValue::integer(0)}};
    EXPECT_EQ(store->query_notes_filtered("local", with_kind, {0, 50, true})->total, 0u);
}

TEST_P(NoteStoreTest, SortByAPropertyThatSomeNotesLack) {
    put(make_note("late", 1, "local", "observation", nlohmann::json{{"at", 30}}));
    put(make_note("early", 2, "local", "observation", nlohmann::json{{"at", 10}}));
    put(make_note("missing", 3, "local", "observation", std::nullopt));
    NoteFilter filter;
    // A missing member sorts as NULL, which SQLite places before all other values in ascending
    // order and after them in descending order.
    filter.sort = NoteSort{"$.at", SortDirection::Asc};
    EXPECT_EQ(ordered_names(store->query_notes_filtered("local", filter, {0, 10})->items),
              (std::vector<std::string>{"missing", "early", "late"}));
    filter.sort->direction = SortDirection::Desc;
    EXPECT_EQ(ordered_names(store->query_notes_filtered("local", filter, {0, 10})->items),
              (std::vector<std::string>{"late", "early", "missing"}));
    // The descending order is late, early, missing. Skipping one and taking one gives early, so
    // the window is cut after sorting.
    EXPECT_EQ(ordered_names(store->query_notes_filtered("local", filter, {1, 1})->items),
              (std::vector<std::string>{"early"}));
}

TEST_P(NoteStoreTest, BatchLookup) {
    Note a = make_note("a"), b = make_note("b", 1, "other"), gone = make_note("gone");
    put(a);
    put(b);
    put(gone);
    ASSERT_TRUE(*store->delete_note(gone.id, DeleteMode::Soft));
    // The repeated id yields one note, and b is found although it lies in another namespace, since
    // the call takes none. The deleted and the unknown id are left out without an error.
    std::vector<Uuid> ids = {a.id, a.id, b.id, gone.id, new_uuid_v4()};
    auto got = store->get_notes_batch(ids);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 2u);
    EXPECT_EQ(note_names(*got), (std::set<std::string>{"a", "b"}));

    // One more than the 32766 variables that SQLite allows by default in a statement. All entries
    // are the same id, so the refusal also shows that repeated ids are bound one by one.
    std::vector<Uuid> too_many(32767, a.id);
    auto refused = store->get_notes_batch(too_many);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().operation, "get_notes_batch");
    EXPECT_NE(refused.error().to_string().find("too many SQL variables"), std::string::npos)
        << refused.error().to_string();
}

TEST_P(NoteStoreTest, LabelsOfLiveNotesOfTheNamespaceAcrossStatementChunks) {
    Note named = make_note("named"), unnamed = make_note("unnamed"), gone = make_note("gone"),
         elsewhere = make_note("elsewhere", 1, "other");
    unnamed.name.reset();
    unnamed.kind = "fact";
    for (const Note& n : {named, unnamed, gone, elsewhere}) put(n);
    ASSERT_TRUE(*store->delete_note(gone.id, DeleteMode::Soft));

    auto none = store->note_labels("local", {});
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty());

    // More ids than one statement binds, the known ones at both ends.
    std::vector<Uuid> ids = {named.id, gone.id};
    for (int i = 0; i < 1100; ++i) ids.push_back(new_uuid_v4());
    ids.push_back(elsewhere.id);
    // Makes 1104 ids in all. This one is last, so its label is found only if the final chunk is
    // queried as well as the first.
    ids.push_back(unnamed.id);
    auto labels = store->note_labels("local", ids);
    ASSERT_TRUE(labels) << labels.error().to_string();
    // Keyed by id because the order of the labels is not part of the check. The deleted note and
    // the one from the other namespace give no entry, which leaves two.
    std::map<Uuid, RecordLabel> by_id;
    for (const RecordLabel& l : *labels) by_id.emplace(l.id, l);
    EXPECT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id[named.id], (RecordLabel{named.id, "named", named.kind, false}));
    EXPECT_EQ(by_id[unnamed.id], (RecordLabel{unnamed.id, std::nullopt, "fact", false}));
}

TEST_P(NoteStoreTest, UnreadableRowsFailTheRead) {
    Note n = make_note("n");
    put(n);
    std::string id = format_uuid(n.id);
    // Written with direct SQL because the store serializes properties itself and would not produce
    // this text.
    db.exec("UPDATE notes SET properties = 'not json' WHERE id = '" + id + "'");
    auto bad_json = store->get_note(n.id);
    ASSERT_FALSE(bad_json.has_value());
    // rfind with position 0 returns 0 exactly when the message begins with this text. What follows
    // the prefix is left open.
    EXPECT_EQ(bad_json.error().to_string().rfind(
                  "backend driver error in Notes during get_note: Conversion error from type Text at index: 9", 0),
              0u)
        << bad_json.error().to_string();

    // properties is cleared first, so only created_at can fail now. SQLite keeps 1.5 as a REAL
    // even in an INTEGER column, and the one unreadable row fails the whole page; it is not
    // skipped.
    db.exec("UPDATE notes SET properties = NULL, created_at = 1.5 WHERE id = '" + id + "'");
    auto page = store->query_notes("local", std::nullopt, {0, 10});
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().operation, "query_notes");

    // Identifiers stored in another accepted spelling read back as the same id.
    db.exec("UPDATE notes SET created_at = 1, id = '{" + id + "}'");
    auto listed = store->query_notes("local", std::nullopt, {0, 10});
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ(listed->items.at(0).id, n.id);
}

INSTANTIATE_TEST_SUITE_P(Db, NoteStoreTest, ::testing::Values(DbKind::File, DbKind::Memory), store_test::kind_name);

TEST(NoteStorePaths, InvalidPathsAreRefusedBeforeAnyConnection) {
    // A store that could reach no connection at all: every read would fail with
    // the refusal, so a path error proves that nothing was opened.
    TestDb db(DbKind::Memory);
    // The ordinary store is opened on the backend and dropped at once. The second store shares its
    // pool but is built with the flag set, which makes its reads ask for a connection that an
    // in-memory database refuses.
    ASSERT_TRUE(SqliteNoteStore::open(db.backend, "local").has_value());
    SqliteNoteStore store(StoreBackend{db.backend.pool, true});

    // "$" and "$." name no member, and "$.a." and "$..a" contain an empty one. Brackets, a hyphen,
    // a blank and an accented letter are outside the letters, digits and underscore that a member
    // may use. "status" and "a.b" lack the leading "$.".
    for (std::string path : {"$", "$.", "$.a.", "$..a", "$.a[0]", "$.a-b", "status", "$.a b", "$.é", "a.b"}) {
        NoteFilter filter;
        filter.properties = {PropertyPredicate{path, PropertyOp::Eq, SqlValue::integer(1)}};
        auto r = store.query_notes_filtered("local", filter, {0, 10});
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().to_string(),
                  "invalid input for Notes during query_notes_filtered: invalid JSON path for note filter: " + path);
    }

    NoteFilter second_bad;
    second_bad.properties = {PropertyPredicate{"$.ok", PropertyOp::Eq, SqlValue::integer(1)},
                             PropertyPredicate{"$.bad-one", PropertyOp::Eq, SqlValue::integer(1)}};
    second_bad.sort = NoteSort{"$..sort", SortDirection::Asc};
    // Predicates are checked in order and the sort path after them. With two bad paths present the
    // message names the predicate; once that one is removed, it names the sort.
    EXPECT_EQ(store.query_notes_filtered("local", second_bad, {0, 1}).error().message,
              "invalid JSON path for note filter: $.bad-one");
    second_bad.properties.pop_back();
    EXPECT_EQ(store.query_notes_filtered("local", second_bad, {0, 1}).error().message,
              "invalid JSON path for note filter: $..sort");

    // Valid paths pass the check and reach the (refused) connection.
    for (std::string path : {"$.a", "$.A_1.b2", "$.0"}) {
        NoteFilter filter;
        filter.properties = {PropertyPredicate{path, PropertyOp::Eq, SqlValue::integer(1)}};
        // A bad path would have given an invalid-input error, so a pool failure proves that the
        // path was accepted and a connection was asked for.
        EXPECT_EQ(store.query_notes_filtered("local", filter, {0, 1}).error().kind, StorageError::Kind::Pool) << path;
    }
}

TEST(NoteStoreFrame, StandaloneStoreOverAnInMemoryPoolRefusesReadsButWrites) {
    TestDb db(DbKind::Memory);
    ASSERT_TRUE(SqliteNoteStore::open(db.backend, "local").has_value());
    SqliteNoteStore store(StoreBackend{db.backend.pool, true});
    const std::string refusal =
        "pool failure during note_reader: in-memory databases do not support standalone connections";

    // Writing goes through the pool's writer and works. A separate connection to an in-memory
    // database would ordinarily see an empty database of its own, so each read reports the refusal
    // instead of an answer that finds nothing.
    Note n = make_note("n");
    ASSERT_TRUE(store.upsert_note(n).has_value());
    EXPECT_EQ(store.get_note(n.id).error().to_string(), refusal);
    EXPECT_EQ(store.count_notes("local", std::nullopt).error().to_string(), refusal);
    EXPECT_EQ(store.query_notes("local", std::nullopt, {0, 1}).error().to_string(), refusal);
    EXPECT_EQ(store.query_notes_filtered("local", NoteFilter{}, {0, 1}).error().to_string(), refusal);
    EXPECT_EQ(store.get_notes_batch(std::vector<Uuid>{n.id}).error().to_string(), refusal);
    // An empty batch lookup touches no connection.
    EXPECT_TRUE(store.get_notes_batch(std::vector<Uuid>{}).has_value());
    // The delete is a write as well. Its true result shows that the note from the upsert above had
    // really been stored.
    EXPECT_TRUE(*store.delete_note(n.id, DeleteMode::Hard));
}

TEST(NoteStoreFrame, WriterTimeoutNamesTheOperationWhileFileReadsGoOn) {
    // The short limit keeps the test quick, since each blocked write below waits for it to run
    // out. The same number appears in the expected message.
    TestDb db(DbKind::File, std::chrono::milliseconds(50));
    auto store = *SqliteNoteStore::open(db.backend, "local");
    Note n = make_note("n");
    ASSERT_TRUE(store->upsert_note(n).has_value());
    {
        // Keeps the writer busy until the end of this block, so every call inside it meets a
        // writer that is taken.
        store_test::WriterHeld held(*db.backend.pool);
        auto r = store->upsert_note(make_note("blocked"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(),
                  "backend driver error in Notes during upsert_note: invalid data: timed out after 50ms waiting for "
                  "sqlite writer connection");
        // One method serves both modes, yet the reported operation tells soft from hard.
        EXPECT_EQ(store->delete_note(n.id, DeleteMode::Soft).error().operation, "delete_note_soft");
        EXPECT_EQ(store->delete_note(n.id, DeleteMode::Hard).error().operation, "delete_note_hard");
        // Even an empty batch asks for the writer and so times out here, unlike an empty batch
        // lookup, which needs no connection.
        EXPECT_EQ(store->upsert_notes({}).error().operation, "upsert_notes");

        // Reads of a database file do not wait for the writer lock.
        auto got = store->get_note(n.id);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_TRUE(got->has_value());
        EXPECT_EQ(*store->count_notes("local", std::nullopt), 1u);
    }
    // Still 1 once the writer is free again: the blocked note was not stored late, and neither
    // delete took effect.
    EXPECT_EQ(*store->count_notes("local", std::nullopt), 1u);
}

TEST(NoteStoreFrame, ReadsSeeTheLatestCommittedWrite) {
    TestDb db(DbKind::File);
    auto store = *SqliteNoteStore::open(db.backend, "local");
    // Counts after every single write instead of once at the end. A reader that held on to an
    // older snapshot of the file would fall behind i.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(store->upsert_note(make_note("n" + std::to_string(i))).has_value());
        EXPECT_EQ(*store->count_notes("local", std::nullopt), static_cast<std::uint64_t>(i));
    }
}

}  // namespace
