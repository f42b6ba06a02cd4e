// The five verbs through the verb registry: results, error texts, read state,
// threads and the separation of namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "comm_fixture.hpp"
#include "vantu/types/text.hpp"

namespace vantu::comm {
namespace {

using nlohmann::json;

// Drives the verbs as a caller would and then reads the stored notes to confirm what was written.
// The data model behind most cases is that one send stores two notes: an outbound record, whose id
// the answer carries, and an inbound copy that points back to it through `outbound_ref`. Marking
// as read works on the inbound copy, while a thread can be opened from either. Tests that need
// shapes comm.send would not produce put notes into the store directly, and then call the verbs on
// them.
class CommVerbs : public CommTest {
public:
    // Sender and recipient are the same namespace because a send to another one is denied. `to`
    // and `content` are set last and replace entries of the same name in `extra`.
    json send(const std::string& content, json extra = json::object(), const std::string& ns = "local") {
        extra["to"] = ns;
        extra["content"] = content;
        return ok("comm.send", std::move(extra), ns);
    }
    // The inbound copy that answers to an outbound record.
    std::string inbound_of(const std::string& outbound_id, const std::string& ns = "local") {
        // Outbound records have no `outbound_ref`, so the empty default keeps them from matching.
        // value() throws on JSON that is not an object, so call this only while the namespace's
        // messages hold object properties.
        for (const auto& n : messages(ns)) {
            if (n.properties->value("outbound_ref", "") == outbound_id) return format_uuid(n.id);
        }
        // ADD_FAILURE records the failure but does not stop the test; the caller carries on with
        // an empty id.
        ADD_FAILURE() << "no inbound copy of " << outbound_id;
        return {};
    }
};

TEST_F(CommVerbs, SendAnswersWithTheOutboundRecord) {
    const json r = send("hi", {{"subject", "plan"}});
    EXPECT_EQ(r["from"], "local");
    EXPECT_EQ(r["to"], "local");
    EXPECT_EQ(r["subject"], "plan");
    EXPECT_EQ(r["id"], r["full_id"].get<std::string>().substr(0, 8));
    // The answer omits `thread_id` when the caller gave none, even though a later reply uses this
    // record's full id as the thread.
    EXPECT_FALSE(r.contains("thread_id"));
    EXPECT_EQ(stored(r["full_id"]).properties->at("direction"), "outbound");
    EXPECT_TRUE(send("x")["subject"].is_null());

    // Blanks around the recipient do not stop delivery to `local`, yet the answer repeats the text
    // as given and the content is stored untrimmed.
    const json spaced = ok("comm.send", {{"to", " local "}, {"content", " x "}});
    EXPECT_EQ(spaced["to"], " local ");
    EXPECT_EQ(stored(spaced["full_id"]).content, " x ");
}

TEST_F(CommVerbs, SendRefusesBadInputBeforeWriting) {
    // The first row has two faults and shows that `to` is checked before `content`. The second
    // holds a no-break space and a newline, so blank means more than ASCII spaces.
    const std::pair<json, std::string> cases[] = {
        {{{"to", " \t"}, {"content", ""}}, "invalid input: send: `to` must not be empty"},
        {{{"to", "local"}, {"content", "\u00a0\n"}}, "invalid input: send: `content` must not be empty"},
        {{{"to", "local"}, {"content", "x"}, {"thread_id", "not-a-uuid"}},
         "invalid input: send: `thread_id` must be a valid UUID, got: not-a-uuid"},
        {{{"to", "vessa:irun"}, {"content", "x"}},
         "cross-namespace write denied: cannot write to remote namespace vessa:irun"},
    };
    for (const auto& [params, error] : cases) EXPECT_EQ(fail("comm.send", params), error);
    // Not even an outbound record may remain from the refused sends, which shows that the checks
    // come before the first write.
    EXPECT_TRUE(messages().empty());
    // A thread given in capitals or braces is stored in the plain form on both records.
    const json r = send("x", {{"thread_id", "{0AA1B2C3-D4E5-4F60-8A7B-8C9D0E1F2A3B}"}});
    EXPECT_EQ(stored(r["full_id"]).properties->at("thread_id"), "0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b");
    EXPECT_EQ(stored(inbound_of(r["full_id"])).properties->at("thread_id"), "0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b");
}

TEST_F(CommVerbs, InboxListsUnreadInboundCopiesNewestFirst) {
    const json a = send("first");
    const json b = send("second");
    const json inbox = ok("comm.inbox", json::object());
    ASSERT_EQ(inbox["count"], 2);
    EXPECT_EQ(inbox["messages"][0]["content"], "second");
    EXPECT_EQ(inbox["messages"][1]["content"], "first");
    for (const auto& m : inbox["messages"]) {
        EXPECT_EQ(m["properties"]["direction"], "inbound");
        EXPECT_EQ(m["kind"], "message");
    }
    EXPECT_EQ(inbox["messages"][1]["properties"]["outbound_ref"], a["full_id"]);
    EXPECT_EQ(ok("comm.inbox", {{"status", "read"}})["count"], 0);
    // A limit of 0 is raised to 1 rather than refused or taken as an empty page, so one of the two
    // messages comes back.
    EXPECT_EQ(ok("comm.inbox", {{"status", "all"}, {"limit", 0}})["count"], 1);
    EXPECT_EQ(ok("comm.inbox", {{"status", "all"}, {"limit", 1000}})["count"], 2);
    EXPECT_EQ(fail("comm.inbox", {{"status", "READ"}}),
              "invalid input: inbox: invalid status READ; expected one of: unread, read, all");
    // An empty status is an error and does not fall back to the default; leaving the field out or
    // passing null does.
    EXPECT_EQ(fail("comm.inbox", {{"status", ""}}),
              "invalid input: inbox: invalid status ; expected one of: unread, read, all");
    (void)b;
}

TEST_F(CommVerbs, ReadStateFollowsTheJsonTypeOfRead) {
    // Inbound notes whose `read` is missing, false, null, the text "true" or true.
    const json values[] = {json(), false, nullptr, "true", true};
    std::vector<Note> batch;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        json props = {{"direction", "inbound"}};
        if (i > 0) props["read"] = values[i];
        // Creation times rise with the index and the content is the index itself, so a
        // newest-first listing reads as descending digits.
        batch.push_back(message_note(std::to_string(i), props, 1000 + static_cast<std::int64_t>(i)));
    }
    auto written = notes()->upsert_notes(batch);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->first_error, "");
    auto contents = [&](const char* status) {
        const json inbox = ok("comm.inbox", {{"status", status}});
        std::string out;
        for (const auto& m : inbox["messages"]) out += m["content"].get<std::string>();
        return out;
    };
    // Only the JSON boolean true counts as read. The text "true" at index 3 stays unread along
    // with null, false and the missing member, giving "3210" here and "4" below.
    EXPECT_EQ(contents("unread"), "3210");
    EXPECT_EQ(contents("read"), "4");
    EXPECT_EQ(contents("all"), "43210");
}

TEST_F(CommVerbs, ReadMarksTheInboundCopyOnly) {
    const json sent = send("hi");
    const std::string inbound = inbound_of(sent["full_id"]);
    const Note before = stored(inbound);

    const json r = ok("comm.read", {{"id", inbound.substr(0, 8)}});
    EXPECT_EQ(r["full_id"], inbound);
    EXPECT_EQ(r["id"], inbound.substr(0, 8));
    EXPECT_EQ(r["read"], true);
    EXPECT_EQ(r["properties"]["read"], true);
    EXPECT_EQ(r["properties"]["outbound_ref"], sent["full_id"]);
    Note after = stored(inbound);
    EXPECT_EQ(after.properties, r["properties"]);
    // Not strictly greater, because both writes can fall on the same clock value.
    EXPECT_GE(after.updated_at, before.updated_at);
    // Putting the two fields that may change back to their old values lets one comparison of whole
    // notes prove that nothing else was touched.
    after.properties = before.properties;
    after.updated_at = before.updated_at;
    EXPECT_EQ(after, before);
    EXPECT_EQ(ok("comm.inbox", json::object())["count"], 0);
    EXPECT_EQ(ok("comm.inbox", {{"status", "read"}})["count"], 1);
    // Reading again writes again.
    EXPECT_EQ(ok("comm.read", {{"id", inbound}})["read"], true);

    const std::string out_id = sent["full_id"];
    EXPECT_EQ(fail("comm.read", {{"id", out_id}}),
              "invalid input: read: cannot mark outbound message " + out_id +
                  " as read (direction=outbound); read() is a recipient action for inbound messages only");
    // The outbound record has a `read` member of its own, which stays false both after the inbound
    // copy is marked and after the refused call.
    EXPECT_EQ(stored(out_id).properties->at("read"), false);
}

TEST_F(CommVerbs, FailedRewritesLeaveNothingHalfDone) {
    // This send names a thread, so its outbound record needs no later patch. It has to run before
    // the trigger exists, as it supplies the message that the read below tries to rewrite.
    const json sent = send("kept", {{"thread_id", format_uuid(new_uuid_v4())}});
    const std::string inbound = inbound_of(sent["full_id"]);
    const Note before = stored(inbound);
    // The trigger stops updates but lets inserts through, so the next send can store its outbound
    // record and fails only when it goes back to patch it.
    exec("CREATE TRIGGER refuse_rewrite BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'rewrite refused'); END;");

    // Without a thread the outbound record must be patched: the send fails
    // and takes the record back.
    const std::string sending = fail("comm.send", {{"to", "local"}, {"content", "x"}});
    EXPECT_TRUE(sending.starts_with("internal: dual_write: patch outbound thread_id: ")) << sending;
    EXPECT_NE(sending.find("rewrite refused"), std::string::npos) << sending;
    // The two notes are the pair from the first send. A third would be the outbound record of the
    // failed send left behind.
    EXPECT_EQ(messages().size(), 2u);

    const std::string reading = fail("comm.read", {{"id", inbound}});
    EXPECT_TRUE(reading.starts_with("internal: read: upsert_note: ")) << reading;
    EXPECT_EQ(stored(inbound), before);
}

TEST_F(CommVerbs, ReadTakesMessagesWithoutOrWithOddProperties) {
    // Null properties are treated as an empty object, so marking the message leaves just the
    // `read` member.
    Note n = message_note("c", nullptr);
    ASSERT_TRUE(notes()->upsert_note(n));
    EXPECT_EQ(ok("comm.read", {{"id", format_uuid(n.id)}})["properties"], json::parse(R"({"read":true})"));

    // A fresh id makes the next upsert a new row instead of a rewrite of the note before it.
    // Properties that are an array are refused, not replaced, so their content is not lost.
    n.id = new_uuid_v4();
    n.properties = json::array({1});
    ASSERT_TRUE(notes()->upsert_note(n));
    EXPECT_EQ(fail("comm.read", {{"id", format_uuid(n.id)}}),
              "invalid input: read: message " + format_uuid(n.id) + " has properties that are not a JSON object");

    n.id = new_uuid_v4();
    n.kind = "observation";
    // Back to a plain object, so that the kind is the only thing wrong with this note.
    n.properties = json::object();
    ASSERT_TRUE(notes()->upsert_note(n));
    const std::string id = format_uuid(n.id);
    EXPECT_EQ(fail("comm.read", {{"id", id}}),
              "invalid input: read: note " + id + R"( is kind observation, expected "message")");
    EXPECT_EQ(fail("comm.reply", {{"id", id}, {"content", "x"}}),
              "invalid input: reply: note " + id + R"( is kind observation, expected "message")");
    EXPECT_EQ(fail("comm.thread", {{"id", id}}),
              "invalid input: thread: note " + id + R"( is kind observation, expected "message")");
}

// comm.read sets `read` in the stored row itself: a message deleted between
// the call's read and its write stays deleted, and a member written
// meanwhile stays.
TEST_F(CommVerbs, ReadOfAMessageChangedMeanwhileKeepsTheChange) {
    const std::string deleted = inbound_of(send("x")["full_id"]);
    const std::string changed = inbound_of(send("y")["full_id"]);
    struct Race {
        std::string id;
        // Runs inside the write unit, between the call's read and its write. An ASSERT that fails
        // in one of these lambdas leaves the lambda only, not the test.
        std::function<void(NoteStore&)> meanwhile;
        std::string outcome;
    };
    std::vector<Race> races = {
        {deleted, [&](NoteStore& s) { ASSERT_TRUE(*s.delete_note(*parse_uuid(deleted), DeleteMode::Soft)); }, ""},
        {changed,
         [&](NoteStore& s) {
             ASSERT_TRUE(s.set_properties_if(*parse_uuid(changed), "local", json{{"label", "kept"}}, 5, std::nullopt));
         },
         ""},
    };
    for (auto& race : races) {
        std::thread reader;
        auto unit = rt_->write_unit([&](const Runtime& tx) -> std::expected<void, RuntimeError> {
            // The call loads the message on a reader connection, then waits
            // for the writer that this unit holds until it commits.
            reader = std::thread([&] { race.outcome = fail("comm.read", {{"id", race.id}}); });
            // The pause gives the call time to load the message before it changes. Without it the
            // change could come first and the gap between read and write would go untested.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            race.meanwhile(**tx.note_store("local"));
            return {};
        });
        // The join comes before the assertion because a failed ASSERT returns at once, and
        // destroying a thread that is still joinable terminates the process. It also makes
        // `outcome`, written by that thread, ready to read.
        reader.join();
        ASSERT_TRUE(unit) << unit.error().to_string();
    }
    EXPECT_EQ(races[0].outcome, "not found: read: message " + deleted + " not found");
    EXPECT_FALSE(*notes()->get_note(*parse_uuid(deleted)));
    // The race uses fail() for both cases, and its text starts with "succeeded: " when the call
    // went through, as it should for the message that was changed but not deleted.
    EXPECT_TRUE(races[1].outcome.starts_with("succeeded: ")) << races[1].outcome;
    EXPECT_EQ(stored(changed).properties->at("label"), "kept");
    EXPECT_EQ(stored(changed).properties->at("read"), true);
}

TEST_F(CommVerbs, ReplyDerivesRecipientSubjectAndThread) {
    const json first = send("question", {{"subject", "plan"}});
    // Replying works from the short id of the outbound record. That message had no thread of its
    // own, so its full id becomes the thread.
    const json reply = ok("comm.reply", {{"id", first["id"]}, {"content", "answer"}});
    EXPECT_EQ(reply["subject"], "Re: plan");
    EXPECT_EQ(reply["to"], "local");
    EXPECT_EQ(reply["from"], "local");
    EXPECT_EQ(reply["thread_id"], first["full_id"]);
    EXPECT_EQ(stored(reply["full_id"]).properties->at("thread_id"), first["full_id"]);

    const json again = ok("comm.reply", {{"id", reply["full_id"]}, {"content", "more"}});
    // A subject that already starts with "Re: " is not prefixed again, so a long exchange keeps
    // one prefix. The match is case-sensitive: "re: x" further down becomes "Re: re: x".
    EXPECT_EQ(again["subject"], "Re: plan");
    EXPECT_EQ(again["thread_id"], first["full_id"]);

    const json bare = send("no subject");
    const json r = ok("comm.reply", {{"id", bare["full_id"]}, {"content", "x"}});
    // A reply to a message without a subject answers with empty text but stores null and no name,
    // whereas comm.send itself answers null.
    EXPECT_EQ(r["subject"], "");
    EXPECT_FALSE(stored(r["full_id"]).name);
    EXPECT_TRUE(stored(r["full_id"]).properties->at("subject").is_null());

    // A thread written in capitals or braces is rewritten to the plain form.
    const json braced = send("x", {{"thread_id", "{0AA1B2C3-D4E5-4F60-8A7B-8C9D0E1F2A3B}"}, {"subject", "re: x"}});
    const json r2 = ok("comm.reply", {{"id", braced["full_id"]}, {"content", "x"}});
    EXPECT_EQ(r2["thread_id"], "0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b");
    EXPECT_EQ(r2["subject"], "Re: re: x");
}

TEST_F(CommVerbs, ReplyErrors) {
    // Both arguments are bad here, and the id is reported first.
    EXPECT_EQ(fail("comm.reply", {{"id", "xyz"}, {"content", ""}}),
              "invalid input: reply: invalid id xyz; expected full UUID or 8-char hex prefix");
    const json first = send("q");
    EXPECT_EQ(fail("comm.reply", {{"id", first["id"]}, {"content", " "}}),
              "invalid input: reply: `content` must not be empty");
    const std::string missing = format_uuid(new_uuid_v4());
    EXPECT_EQ(fail("comm.reply", {{"id", missing}, {"content", "x"}}),
              "not found: reply: message " + missing + " not found");

    // A message whose sender is another namespace is answered to that namespace.
    Note n = message_note("c", {{"from", "vessa:irun"}, {"to", "local"}});
    ASSERT_TRUE(notes()->upsert_note(n));
    EXPECT_EQ(fail("comm.reply", {{"id", format_uuid(n.id)}, {"content", "x"}}),
              "cross-namespace write denied: cannot write to remote namespace vessa:irun");
    n.id = new_uuid_v4();
    // With no `from` to answer to, the recipient comes out empty. The error starts with "send:"
    // because the reply is checked as a send once its recipient is derived.
    n.properties = json::object();
    ASSERT_TRUE(notes()->upsert_note(n));
    EXPECT_EQ(fail("comm.reply", {{"id", format_uuid(n.id)}, {"content", "x"}}),
              "invalid input: send: invalid recipient namespace : namespace must not be empty");
}

TEST_F(CommVerbs, ThreadGathersBothCopiesOldestFirst) {
    const json first = send("one", {{"subject", "s"}});
    const json second = ok("comm.reply", {{"id", first["full_id"]}, {"content", "two"}});
    // An unrelated message in the same namespace; the count of 4 below would grow if the listing
    // did not filter by thread.
    send("elsewhere");

    const json from_root = ok("comm.thread", {{"id", first["id"]}});
    EXPECT_EQ(from_root["thread_id"], first["full_id"]);
    // Two messages, each with an outbound record and an inbound copy.
    ASSERT_EQ(from_root["count"], 4);
    std::vector<std::string> created;
    for (const auto& m : from_root["messages"]) created.push_back(m["created_at"]);
    EXPECT_TRUE(std::ranges::is_sorted(created));
    // Only the ends are checked by content: each message has two copies with the same text, and
    // their order within the pair is left open.
    EXPECT_EQ(from_root["messages"][0]["content"], "one");
    EXPECT_EQ(from_root["messages"][3]["content"], "two");

    const std::string inbound = inbound_of(first["full_id"]);
    // Starting from the inbound copy or from the reply must give the same list as starting from
    // the root.
    EXPECT_EQ(ok("comm.thread", {{"id", inbound}})["messages"], from_root["messages"]);
    EXPECT_EQ(ok("comm.thread", {{"id", second["full_id"]}})["messages"], from_root["messages"]);
    EXPECT_EQ(ok("comm.thread", {{"id", first["full_id"]}, {"limit", 0}})["count"], 1);

    // A conversation started with a thread in capitals is found, and a reply
    // joins it; a root whose stored thread is braced uses its own id.
    const json upper = send("x", {{"thread_id", "0AA1B2C3-D4E5-4F60-8A7B-8C9D0E1F2A3B"}});
    ok("comm.reply", {{"id", upper["full_id"]}, {"content", "y"}});
    const json t = ok("comm.thread", {{"id", upper["full_id"]}});
    EXPECT_EQ(t["thread_id"], "0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b");
    EXPECT_EQ(t["count"], 4);
    // Stored directly, because comm.send would rewrite the braces to the plain form and the case
    // could not arise.
    Note old = message_note("old", {{"thread_id", "{0aa1b2c3-d4e5-4f60-8a7b-8c9d0e1f2a3b}"}});
    ASSERT_TRUE(notes()->upsert_note(old));
    EXPECT_EQ(ok("comm.thread", {{"id", format_uuid(old.id)}})["thread_id"], format_uuid(old.id));
}

TEST_F(CommVerbs, ThreadKeepsTheOldestOfALongThread) {
    const std::string thread = format_uuid(new_uuid_v4());
    std::vector<Note> batch;
    for (int i = 0; i < 450; ++i) {
        // Times 1000 apart leave no ties, so the content number is also the note's place in the
        // thread.
        batch.push_back(
            message_note(std::to_string(i), {{"thread_id", thread}, {"direction", "inbound"}}, 1'000'000 + i * 1000));
    }
    ASSERT_TRUE(notes()->upsert_notes(batch));
    // The listing starts from the newest note on purpose: with a limit of 10 it must still return
    // notes 0 to 9, not those nearest to the one asked for.
    const std::string root = format_uuid(batch[449].id);
    const json ten = ok("comm.thread", {{"id", root}, {"limit", 10}});
    ASSERT_EQ(ten["count"], 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ten["messages"][i]["content"], std::to_string(i));
    // A limit above the thread's length returns all 450 notes, and the next check shows that
    // leaving it out gives 100.
    EXPECT_EQ(ok("comm.thread", {{"id", root}, {"limit", 501}})["count"], 450);
    EXPECT_EQ(ok("comm.thread", {{"id", root}})["count"], 100);
}

TEST_F(CommVerbs, NamespacesDoNotSeeEachOthersMessages) {
    const json mine = send("secret", json::object(), "alpha");
    const std::string out_id = mine["full_id"];
    const std::string in_id = inbound_of(out_id, "alpha");
    EXPECT_EQ(ok("comm.inbox", {{"status", "all"}}, "alpha")["count"], 1);

    EXPECT_EQ(ok("comm.inbox", {{"status", "all"}}, "beta")["count"], 0);
    EXPECT_EQ(ok("comm.inbox", {{"status", "all"}})["count"], 0);
    // A full id from another namespace gets the same "not found" as an id that does not exist, so
    // the answer does not reveal that the message is there. A prefix is likewise matched only
    // within the caller's namespace.
    EXPECT_EQ(fail("comm.read", {{"id", in_id}}, "beta"), "not found: read: message " + in_id + " not found");
    EXPECT_EQ(fail("comm.read", {{"id", in_id.substr(0, 8)}}, "beta"),
              "invalid input: read: no record matches prefix: " + in_id.substr(0, 8));
    EXPECT_EQ(fail("comm.reply", {{"id", out_id}, {"content", "x"}}, "beta"),
              "not found: reply: message " + out_id + " not found");
    EXPECT_EQ(fail("comm.thread", {{"id", out_id}}, "beta"), "not found: thread: message " + out_id + " not found");
    EXPECT_EQ(fail("comm.send", {{"to", "alpha"}, {"content", "x"}}, "beta"),
              "cross-namespace write denied: cannot write to remote namespace alpha");
    // After all the refused calls from `beta`, the copy in `alpha` is still unread, and the denied
    // send left no record on the sender's side either.
    EXPECT_EQ(stored(in_id).properties->at("read"), false);
    EXPECT_TRUE(messages("beta").empty());
}

}  // namespace
}  // namespace vantu::comm
