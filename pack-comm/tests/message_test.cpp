// The dual write, identifier prefix resolution, the message view and its
// chronological order.
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "comm_fixture.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/pack_comm/message.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::comm {
namespace {

using nlohmann::json;

// Calls dual_write directly, without the send handler, so recipient and thread texts reach it
// exactly as the test wrote them.
class DualWrite : public CommTest {
public:
    // Sender, content and send time are fixed, which lets the tests compare whole property
    // objects.
    OutgoingMessage message(std::string to, std::optional<std::string> thread = std::nullopt,
                            std::optional<std::string> subject = std::nullopt) {
        return OutgoingMessage{"local", std::move(to),     std::move(subject),
                               "hello", std::move(thread), "2026-12-16T10:00:00+00:00"};
    }
    // The (outbound, inbound) pair of the namespace's only message.
    std::pair<Note, Note> pair() {
        auto all = messages();
        EXPECT_EQ(all.size(), 2u);
        if (all.size() != 2) return {};
        // The two records may share a creation time, so their listed order is not relied on. After
        // the swap the inbound one is first, and the pair is returned the other way round,
        // outbound first.
        if (all[0].properties->at("direction") == "outbound") std::swap(all[0], all[1]);
        return {all[1], all[0]};
    }
};

TEST_F(DualWrite, WritesBothSidesAndPatchesTheThreadOfANewConversation) {
    // The recipient is surrounded by an ASCII space and U+3000. It matches "local" after trimming,
    // yet both records must keep the untrimmed text in `to`.
    auto out = dual_write(*rt_, "local", message(" local\u3000", std::nullopt, "plan"));
    ASSERT_TRUE(out) << out.error().to_string();
    auto [outbound, inbound] = pair();
    const std::string id = format_uuid(outbound.id);
    EXPECT_EQ(out->id, outbound.id);
    // The outbound record's thread is its own id, which shows that the null it was prepared with
    // has been replaced.
    EXPECT_EQ(*outbound.properties, json::parse(R"({"direction":"outbound","from":"local","read":false,
        "sent_at":"2026-12-16T10:00:00+00:00","subject":"plan","thread_id":")" +
                                                id + R"(","to":" local\u3000"})"));
    // The inbound copy has the same thread and, unlike the outbound record, an `outbound_ref`.
    EXPECT_EQ(*inbound.properties, json::parse(R"({"direction":"inbound","from":"local","read":false,
        "outbound_ref":")" + id + R"(","sent_at":"2026-12-16T10:00:00+00:00","subject":"plan","thread_id":")" +
                                               id + R"(","to":" local\u3000"})"));
    // The patch may fall within the same microsecond as the creation, so equality is allowed.
    EXPECT_GE(outbound.updated_at, outbound.created_at);
    EXPECT_EQ(outbound.name, "plan");
    EXPECT_EQ(inbound.name, "plan");
    EXPECT_EQ(inbound.content, "hello");
    EXPECT_EQ(inbound.status, "active");
}

TEST_F(DualWrite, KeepsAGivenThreadAsWrittenWithoutPatching) {
    // Braces and uppercase digits make any rewriting of the thread visible: dual_write has to
    // store this text unchanged on both sides.
    const std::string braced = "{0AA1B2C3-D4E5-4F60-8A7B-8C9D0E1F2A3B}";
    ASSERT_TRUE(dual_write(*rt_, "local", message("local", braced)));
    auto [outbound, inbound] = pair();
    EXPECT_EQ(outbound.properties->at("thread_id"), braced);
    EXPECT_EQ(inbound.properties->at("thread_id"), braced);
    // Equal times show that the outbound record was not written a second time for its thread.
    EXPECT_EQ(outbound.updated_at, outbound.created_at);
    EXPECT_FALSE(outbound.name);
    EXPECT_TRUE(outbound.properties->at("subject").is_null());
}

TEST_F(DualWrite, RefusesOtherRecipientsBeforeWriting) {
    // The surrounding spaces are trimmed before the name is judged, so the error below quotes the
    // bare namespace.
    auto cross = dual_write(*rt_, "local", message(" vessa:irun "));
    ASSERT_FALSE(cross);
    EXPECT_EQ(cross.error().kind(), RuntimeError::Kind::CrossNamespaceWrite);
    EXPECT_EQ(cross.error().to_string(), "cross-namespace write denied: cannot write to remote namespace vessa:irun");

    // An inner space survives trimming and makes the name itself invalid, which is a different
    // error from a well-formed foreign namespace.
    auto bad = dual_write(*rt_, "local", message("lo cal"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "invalid input: send: invalid recipient namespace lo cal: namespace contains invalid character ' '");
    auto empty = dual_write(*rt_, "local", message(""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(),
              "invalid input: send: invalid recipient namespace : namespace must not be empty");
    EXPECT_TRUE(messages().empty());
}

// Both records of a send are one unit: when the inbound copy cannot be
// written nothing of the send is left, with nothing to delete afterwards
// (deletes are refused here too).
TEST_F(DualWrite, AFailingInboundCopyLeavesNoRecordOfTheSend) {
    // The full-text table of this namespace is counted at the end, so its store is opened before
    // the sends that fail.
    ASSERT_TRUE(rt_->note_text_store("local"));
    // The trigger lets the outbound insert through and aborts on the inbound one, so the failure
    // comes when half of the send is already written.
    exec(
        "CREATE TRIGGER refuse_inbound BEFORE INSERT ON notes "
        "WHEN json_extract(NEW.properties, '$.direction') = 'inbound' "
        "BEGIN SELECT RAISE(ABORT, 'inbound refused'); END;");
    exec("CREATE TRIGGER refuse_note_delete BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'no deletes'); END;");
    // The first case has no thread and also goes through the patch of the outbound record; the
    // second brings a thread and skips it.
    for (auto thread : {std::optional<std::string>(), std::optional<std::string>(format_uuid(new_uuid_v4()))}) {
        auto out = dual_write(*rt_, "local", message("local", thread));
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().to_string().find("inbound refused"), std::string::npos) << out.error().to_string();
        EXPECT_TRUE(messages().empty());
    }
    // messages() lists live notes only. Counting the raw rows also rules out a record that was
    // merely marked as deleted, and the second table shows that the text index kept nothing
    // either.
    auto reader = rt_->sql_access()->reader();
    for (const std::string table : {std::string("notes"), "fts_" + notes_text_table_key("local")}) {
        auto left = (*reader)->query_scalar(SqlStatement{"SELECT count(*) FROM " + table, {}, {}});
        ASSERT_TRUE(left && *left) << table;
        EXPECT_EQ(*(*left)->as_integer(), 0) << table;
    }
}

// Stores entities, notes and edges under chosen ids so that their first eight digits match or
// differ as a test needs.
class PrefixResolution : public CommTest {
public:
    Uuid entity(const std::string& id, const std::string& ns = "local") {
        Entity e;
        e.id = *parse_uuid(id);
        e.namespace_ = ns;
        e.kind = "concept";
        e.name = "e" + id.substr(0, 8);
        EXPECT_TRUE((*rt_->entity_store(ns))->upsert_entity(e));
        return e.id;
    }
    // A deleted note stays in the table as a row with `deleted_at` set, which is what the prefix
    // search has to pass over.
    Uuid note(const std::string& id, const std::string& ns = "local", bool deleted = false) {
        Note n;
        n.id = *parse_uuid(id);
        n.namespace_ = ns;
        n.kind = "message";
        n.status = deleted ? "deleted" : "active";
        n.content = "c";
        if (deleted) n.deleted_at = 1;
        EXPECT_TRUE(notes(ns)->upsert_note(n));
        return n.id;
    }
    GraphEdge edge(const std::string& id, const Uuid& a, const Uuid& b) {
        GraphEdge e;
        e.namespace_ = "local";
        e.id = *parse_uuid(id);
        e.source_id = a;
        e.target_id = b;
        e.relation = EdgeRelation::Annotates;
        EXPECT_TRUE((*rt_->graph_store("local"))->upsert_edge(e));
        return e;
    }
    // Folds success and failure into one text, so that a table of inputs can be checked with plain
    // string comparisons.
    std::string resolve(std::string_view text) {
        auto r = resolve_record_prefix(*rt_, "local", text, "read");
        return r ? format_uuid(*r) : r.error().to_string();
    }
};

TEST_F(PrefixResolution, FindsOneRecordByPrefixOrTakesAFullIdentifier) {
    const std::string id = "abcdef12-0000-4000-8000-000000000001";
    note(id);
    EXPECT_EQ(resolve("abcdef12"), id);
    EXPECT_EQ(resolve("ABCDEF12"), id);
    // No record has this id. The expected result is the id itself, because a full identifier is
    // only parsed and never looked up.
    const std::string absent = "0123abcd-0000-4000-8000-00000000000f";
    for (std::string_view form : {"0123ABCD-0000-4000-8000-00000000000F", "{0123abcd-0000-4000-8000-00000000000f}",
                                  "urn:uuid:0123abcd-0000-4000-8000-00000000000f", "0123abcd00004000800000000000000f"})
        EXPECT_EQ(resolve(form), absent) << form;
}

TEST_F(PrefixResolution, RefusesMalformedAndUnmatchedTexts) {
    // Three near neighbours: a live note in the caller's namespace, a live one in another
    // namespace and a deleted one. Only the first may be found from "local".
    note("abcdef12-0000-4000-8000-000000000001");
    note("abcdef13-0000-4000-8000-000000000001", "other");
    note("abcdef14-0000-4000-8000-000000000001", "local", true);
    // Refused by form, before any search: seven digits, a character that is not hex, a hyphen
    // after the eighth digit, an empty text and a trailing space.
    for (std::string_view text : {"abcdef1", "abcdef1g", "abcdef12-0000", "", "abcdef12 "})
        EXPECT_EQ(resolve(text),
                  fmt::format("invalid input: read: invalid id {}; expected full UUID or 8-char hex prefix", text));
    // Well-formed prefixes that match nothing. "abcdef120" fails although the note's ninth hex
    // digit is 0, because the id's text has a hyphen at that place. The next two name the foreign
    // and the deleted note, and the last is hex but does not parse as a full identifier.
    for (std::string_view text : {"abcdef120", "abcdef13", "abcdef14", "abcdef120000400080000000000000011"})
        EXPECT_EQ(resolve(text), fmt::format("invalid input: read: no record matches prefix: {}", text));
}

TEST_F(PrefixResolution, ReportsEveryCandidateOfAnAmbiguousPrefix) {
    // An entity and a note share their first eight digits, so the search has to look across kinds
    // of records and not stop at the first hit.
    const Uuid e = entity("aaaa0000-0000-4000-8000-000000000001");
    const Uuid n1 = note("aaaa0000-0000-4000-8000-000000000002");
    auto r = resolve_record_prefix(*rt_, "local", "aaaa0000", "thread");
    ASSERT_FALSE(r);
    const auto* amb = r.error().get<RuntimeError::AmbiguousPrefix>();
    ASSERT_NE(amb, nullptr);
    // The entity is expected before the note; the order of the matches is part of what is checked.
    EXPECT_EQ(amb->matches, (std::vector<Uuid>{e, n1}));
    // The text shows short ids, which are identical here; only `matches` tells the candidates
    // apart.
    EXPECT_EQ(r.error().to_string(), "ambiguous prefix aaaa0000: matches aaaa0000, aaaa0000");

    // One entity, then two edges: three matches.
    const Uuid b = entity("bbbb0000-0000-4000-8000-000000000001");
    edge("bbbb0000-0000-4000-8000-000000000002", e, n1);
    edge("bbbb0000-0000-4000-8000-000000000003", n1, e);
    auto three = resolve_record_prefix(*rt_, "local", "bbbb0000", "thread");
    ASSERT_FALSE(three);
    ASSERT_NE(three.error().get<RuntimeError::AmbiguousPrefix>(), nullptr);
    EXPECT_EQ(three.error().get<RuntimeError::AmbiguousPrefix>()->matches.size(), 3u);
    // Only the entity's place is checked, not the order of the two edges after it.
    EXPECT_EQ(three.error().get<RuntimeError::AmbiguousPrefix>()->matches[0], b);
}

TEST_F(PrefixResolution, SkipsTablesTheDatabaseLacks) {
    const std::string id = "cccc0000-0000-4000-8000-000000000001";
    note(id);
    // With both tables gone, the note must still be found instead of the search failing on a
    // missing table.
    exec("DROP TABLE graph_edges;");
    exec("DROP TABLE entities;");
    EXPECT_EQ(resolve("cccc0000"), id);
}

TEST(MessageView, CopiesTheNoteWithSortedMembers) {
    Note n;
    n.id = *parse_uuid("0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b");
    n.namespace_ = "a:b";
    // A kind other than message is used on purpose: the view is expected to say "message" all the
    // same.
    n.kind = "observation";
    n.content = "text";
    // Times are microseconds since 1970, so 1,000,001 must appear as 00:00:01.000001.
    n.created_at = 1'000'001;
    n.updated_at = 2'000'000;
    EXPECT_EQ(
        message_view(n).dump(),
        R"({"content":"text","created_at":"1970-01-01T00:00:01.000001Z","full_id":"0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b",)"
        R"("id":"0aa1b2c3","kind":"message","namespace":"a:b","properties":null,"updated_at":"1970-01-01T00:00:02.000000Z"})");
    n.properties = json{{"x", 1}};
    EXPECT_EQ(message_view(n)["properties"], n.properties);
}

TEST(MessageView, SortsByCreationTextStably) {
    // The numeric time, the bare string and the object without a time all have an empty key, so
    // they come first in input order: 2, the string, 5. Entries 1 and 4 share a time and keep
    // their order, and entry 0 is the latest.
    std::vector<json> views = {
        {{"created_at", "2026-01-02T00:00:00.000000Z"}, {"n", 0}},
        {{"created_at", "2026-01-01T00:00:00.000000Z"}, {"n", 1}},
        {{"created_at", 5}, {"n", 2}},
        json("not an object"),
        {{"created_at", "2026-01-01T00:00:00.000000Z"}, {"n", 4}},
        {{"n", 5}},
    };
    std::ranges::stable_sort(views, created_at_less);
    std::vector<json> order;
    for (const auto& v : views) order.push_back(v.is_object() ? v["n"] : v);
    EXPECT_EQ(json(order), json::parse(R"([2,"not an object",5,1,4,0])"));
}

TEST(SendTime, IsUtcWithAnOffsetAndAShortFraction) {
    // The fraction may be missing or have three, six or nine digits, since a clock reading can end
    // in zeros.
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    EXPECT_TRUE(std::regex_match(send_time_text(), form)) << send_time_text();
    // 120,000,000 ns is 0.12 s and is padded to three digits, giving ".120" rather than ".12".
    EXPECT_EQ(format_rfc3339(0, 120'000'000, "+00:00"), "1970-01-01T00:00:00.120+00:00");
}

}  // namespace
}  // namespace vantu::comm
