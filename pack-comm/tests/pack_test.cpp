// The pack's description, routing and strict parameter decoding.
#include <gtest/gtest.h>

#include "comm_fixture.hpp"
#include "vantu/pack_comm/handlers.hpp"

namespace vantu::comm {
namespace {

using nlohmann::json;

// Pins the parts of the pack that callers see before a handler does its work. Plain tests read the
// factory, the verb table and the decode functions directly, while the CommDispatch tests use the
// runtime and registry set up by the shared fixture. Much of the checking is by position or by
// exact error text, so reordering verbs or parameters, or rewording a message, breaks tests here
// even when behaviour is otherwise unchanged.
TEST(CommPackSurface, DescribesItselfToTheRuntime) {
    const auto& factory = comm_pack_factory();
    EXPECT_EQ(factory.name(), "comm");
    ASSERT_EQ(factory.requires_().size(), 1u);
    EXPECT_EQ(factory.requires_()[0], "kg");

    const auto verbs = comm_verbs();
    // This has to stop the test on a mismatch: the loop below indexes `expected` by the table's
    // size, and a sixth verb would read past its five entries.
    ASSERT_EQ(verbs.size(), 5u);
    const std::pair<std::string_view, VerbCategory> expected[] = {{"comm.send", VerbCategory::Commissive},
                                                                  {"comm.inbox", VerbCategory::Assertive},
                                                                  {"comm.read", VerbCategory::Declaration},
                                                                  {"comm.reply", VerbCategory::Commissive},
                                                                  {"comm.thread", VerbCategory::Assertive}};
    for (std::size_t i = 0; i < verbs.size(); ++i) {
        EXPECT_EQ(verbs[i].name, expected[i].first);
        EXPECT_EQ(verbs[i].category, expected[i].second);
        EXPECT_EQ(verbs[i].visibility, Visibility::Public);
    }
    // Parameters are looked up by position, so one inserted ahead of these shifts the checks onto
    // its neighbours. Index 3 of comm.send is `thread_id`, after `to`, `content` and `subject`.
    EXPECT_EQ(verbs[1].params[1].description, R"(Filter by read status: "unread" (default) | "read" | "all".)");
    EXPECT_TRUE(verbs[0].params[0].required);
    EXPECT_FALSE(verbs[0].params[3].required);
    EXPECT_EQ(verbs[0].params[3].type, "uuid");
}

class CommDispatch : public CommTest {};

TEST_F(CommDispatch, SchemaPlanCreatesTheMessageIndexes) {
    auto reader = rt_->sql_access()->reader();
    ASSERT_TRUE(reader);
    // Sorting by name gives each index a fixed row, which the positional checks below depend on.
    auto rows = (*reader)->query_all(SqlStatement{
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_comm_%' ORDER BY name", {}, {}});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(*(*rows)[0][0].as_text(), "idx_comm_message_direction");
    EXPECT_EQ(*(*rows)[1][0].as_text(), "idx_comm_message_recent");
    EXPECT_EQ(*(*rows)[2][0].as_text(), "idx_comm_message_thread");
}

TEST_F(CommDispatch, RefusesNamesOtherThanItsFive) {
    // The pack is taken from the registry by position and called directly, so the refusal comes
    // from its own dispatch. Registering another pack ahead of it would move it from index 1.
    const Pack& pack = *registry_->packs()[1];
    // Matching is exact: a capital letter, a missing `comm.` prefix or a trailing blank each makes
    // a name unknown.
    for (std::string_view verb : {"comm.Send", "send", "comm.send ", "comm.unknown"}) {
        auto r = pack.dispatch(verb, json::object(), *registry_, DispatchContext{"local", default_actor()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid input: comm pack does not handle verb " + std::string(verb));
    }
}

// `params` is JSON text parsed anew for each case, and `error` leaves out the "invalid input: "
// prefix that the comparison adds.
struct DecodeCase {
    std::string_view verb;
    const char* params;
    std::string_view error;  // empty: decodes (the handler may fail later)
};

TEST_F(CommDispatch, DecodesParametersStrictly) {
    // The rows also fix which fault wins: `{"zz":1}` reports the unknown field before the missing
    // `to`, but with `to` set to 5 the wrong type comes before `zz`. 4294967296 is 2^32, one above
    // the largest u32. An array may leave out trailing optional fields, so two elements suffice
    // for comm.send and none for comm.inbox.
    const DecodeCase cases[] = {
        {"comm.send", R"({"content":"x"})", "bad params: missing field `to`"},
        {"comm.send", R"({})", "bad params: missing field `to`"},
        {"comm.read", R"({"id":"abcdef12","force":true})", "bad params: unknown field `force`, expected `id`"},
        {"comm.reply", R"({"zz":1})", "bad params: unknown field `zz`, expected `id` or `content`"},
        {"comm.send", R"({"zz":1})",
         "bad params: unknown field `zz`, expected one of `to`, `content`, `subject`, `thread_id`"},
        {"comm.inbox", R"({"limit":-1})", "bad params: invalid value: integer `-1`, expected u32"},
        {"comm.inbox", R"({"limit":4294967296})", "bad params: invalid value: integer `4294967296`, expected u32"},
        {"comm.inbox", R"({"limit":2.5})", "bad params: invalid type: floating point `2.5`, expected u32"},
        {"comm.inbox", R"({"limit":"3"})", "bad params: invalid type: string \"3\", expected u32"},
        {"comm.send", R"({"to":5,"content":"x"})", "bad params: invalid type: integer `5`, expected a string"},
        {"comm.send", R"({"to":5,"content":"x","zz":1})", "bad params: invalid type: integer `5`, expected a string"},
        {"comm.send", R"({"to":null,"content":"x"})", "bad params: invalid type: unit value, expected a string"},
        {"comm.send", R"(["local"])", "bad params: invalid length 1, expected struct SendParams with 4 elements"},
        {"comm.send", R"(["a","b","c","d","e"])", "bad params: invalid length 5, expected fewer elements in array"},
        {"comm.read", R"([])", "bad params: invalid length 0, expected struct ReadParams with 1 element"},
        {"comm.reply", R"(["a"])", "bad params: invalid length 1, expected struct ReplyParams with 2 elements"},
        {"comm.thread", R"([])", "bad params: invalid length 0, expected struct ThreadParams with 2 elements"},
        {"comm.send", R"("x")", "bad params: invalid type: string \"x\", expected struct SendParams"},
        {"comm.inbox", R"(true)", "bad params: invalid type: boolean `true`, expected struct InboxParams"},
        {"comm.inbox", R"({"help":false})", "bad params: unknown field `help`, expected `limit` or `status`"},
        {"comm.inbox", R"({})", ""},
        {"comm.inbox", R"([])", ""},
        {"comm.inbox", R"({"limit":null,"status":null})", ""},
        {"comm.inbox", R"({"namespace":"local"})", ""},
        {"comm.send", R"({"to":"local","content":"x","subject":null})", ""},
        {"comm.send", R"(["local","x"])", ""},
        {"comm.send", R"(["local","x",null,null])", ""},
    };
    for (const auto& c : cases) {
        // The whole verb runs, not just its decoder, so a row with an empty error needs values
        // that the handler accepts too, such as `local` as recipient.
        auto r = call(c.verb, json::parse(c.params));
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << c.verb << " " << c.params << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.verb << " " << c.params;
            EXPECT_EQ(r.error().to_string(), "invalid input: " + std::string(c.error)) << c.params;
        }
    }
}

TEST(CommDecode, ArrayFormFillsFieldsByPosition) {
    // The decoder keeps "t" as plain text although the verb table types `thread_id` as a uuid;
    // comm.send checks the format afterwards. The null in third place leaves `subject` empty.
    auto p = decode_send(json::parse(R"(["local","body",null,"t"])"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->to, "local");
    EXPECT_EQ(p->content, "body");
    EXPECT_FALSE(p->subject);
    EXPECT_EQ(p->thread_id, "t");
    auto t = decode_thread(json::parse(R"(["abc"])"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "abc");
    // A position beyond the end of the array leaves its optional field empty, just as null does.
    EXPECT_FALSE(t->limit);
}

}  // namespace
}  // namespace vantu::comm
