/*
 * Runs serve() inside the test process over a pair of pipes and checks the JSON lines it writes
 * back. Most tests build an input that starts with the initialize line, pass it through
 * run_session with an EchoHandler, and look replies up by id, since their order is not relied on.
 * The test for closed output calls serve() directly, because it needs the input to stay open.
 * Together they cover the handshake, concurrent calls, malformed and too deeply nested messages,
 * overlong lines and the ways serving ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vantu/mcp/jsonrpc.hpp"

using nlohmann::json;
using namespace vantu::mcp;

namespace {

// Overrides only what the tests need; the answers to ping, prompts/list and prompts/get come from
// elsewhere, which is what the handshake test checks. It echoes the arguments of a call so that a
// test can tell which call a reply belongs to.
class EchoHandler : public McpHandler {
public:
    // No protocol version is given here, yet the initialize reply is expected to hold one beside
    // these members: it is negotiated from the client's request.
    json server_info() override {
        return {{"serverInfo", {{"name", "t"}}}, {"capabilities", {{"tools", json::object()}}}};
    }
    std::expected<json, RpcError> list_tools(const json&) override { return json{{"tools", json::array()}}; }
    // The name must match exactly, so "Request" is refused, as is a call without a name. Refused
    // calls are not counted, and a call without arguments echoes null.
    std::expected<json, RpcError> call_tool(const json& params) override {
        if (params.value("name", "") != "request") return std::unexpected(RpcError{kInvalidParams, "tool not found"});
        calls++;
        return json{{"echo", params.value("arguments", json())}};
    }
    // Atomic so that calls handled on several threads at once lose no count; the concurrency test
    // expects exactly 200.
    std::atomic<int> calls{0};
};

// Feeds `input` to the server and collects every line it writes.
struct Session {
    std::expected<void, std::string> outcome;
    std::vector<json> replies;
};

// Feeding and draining need their own threads because a pipe holds a limited amount: with inputs
// of 600,000 bytes, writing everything before serve() starts would block forever, and so could
// serve() if nobody read its replies.
Session run_session(McpHandler& h, const std::string& input, std::size_t max_message_bytes = kMaxMessageBytes) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    std::thread feeder([&] {
        size_t off = 0;
        while (off < input.size()) off += static_cast<size_t>(write(in[1], input.data() + off, input.size() - off));
        // Closing the write end is what gives serve() its end of input.
        close(in[1]);
    });
    std::string collected;
    std::thread drain([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
    });
    Session s;
    s.outcome = serve(h, in[0], out[1], 4, max_message_bytes);
    // The drain thread stops only at end of file, which comes once this write end is closed;
    // joining it first would hang.
    close(out[1]);
    feeder.join();
    // `collected` is written by the drain thread without a lock, so it may be read only after this
    // join.
    drain.join();
    close(in[0]);
    close(out[0]);
    size_t start = 0;
    while (start < collected.size()) {
        size_t nl = collected.find('\n', start);
        // Parsing throws on a line that is not JSON, so stray output on the reply stream fails the
        // test.
        s.replies.push_back(json::parse(collected.substr(start, nl - start)));
        start = nl + 1;
    }
    return s;
}

// Returns a pointer into `s.replies`, valid only while the session lives, or null when no reply
// has this id. Array replies to batches are passed over, since contains() is false for them.
const json* reply_for(const Session& s, int id) {
    for (const auto& r : s.replies)
        if (r.contains("id") && r["id"] == id) return &r;
    return nullptr;
}

// It uses id 0, so the tests number their own messages from 1. The line feed is a separate literal
// because a raw string would keep \n as two characters.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
    "\n";

}  // namespace

TEST(JsonRpc, HandshakeThenDefaultAnswers) {
    EchoHandler h;
    auto s = run_session(
        h, kInit +
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n"
               R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"
               "\n"
               R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{}})"
               "\n"
               R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"request","arguments":{"ops":"x"}}})"
               "\n"
               R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"Request"}})"
               "\n"
               "not json\n");
    ASSERT_TRUE(s.outcome.has_value());
    // Eight lines go in: the six requests with ids 0 to 5 and the unreadable line are answered, 6
    // + 1 = 7.
    ASSERT_EQ(s.replies.size(), 7u);  // the notification is not answered
    EXPECT_EQ((*reply_for(s, 0))["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ((*reply_for(s, 0))["result"]["serverInfo"]["name"], "t");
    EXPECT_EQ((*reply_for(s, 1))["result"], json::object());
    EXPECT_EQ((*reply_for(s, 2))["result"]["prompts"], json::array());
    EXPECT_EQ((*reply_for(s, 3))["error"]["code"], -32601);
    EXPECT_EQ((*reply_for(s, 3))["error"]["message"], "prompts/get");
    EXPECT_EQ((*reply_for(s, 4))["result"]["echo"]["ops"], "x");
    EXPECT_EQ((*reply_for(s, 5))["error"], (json{{"code", -32602}, {"message", "tool not found"}}));
    bool parse_error = false;
    // The unreadable line has no id to answer under, so its reply is found by its null id and
    // code, wherever it stands among the others.
    for (const auto& r : s.replies) parse_error |= r["id"].is_null() && r["error"]["code"] == -32700;
    EXPECT_TRUE(parse_error);
}

// A version the server knows is returned as it is; one it does not know, such as 1999-01-01, gets
// 2025-11-25.
TEST(JsonRpc, ProtocolVersionNegotiation) {
    EXPECT_EQ(negotiate_protocol_version("2024-11-05"), "2024-11-05");
    EXPECT_EQ(negotiate_protocol_version("2025-11-25"), "2025-11-25");
    EXPECT_EQ(negotiate_protocol_version("1999-01-01"), "2025-11-25");
    EXPECT_EQ(negotiate_protocol_version(""), "2025-11-25");
}

// Input that ends without an initialize request makes the outcome an error, even when another
// request came first.
TEST(JsonRpc, ClosingBeforeHandshakeFails) {
    EchoHandler h;
    EXPECT_FALSE(run_session(h, "").outcome.has_value());
    EXPECT_FALSE(run_session(h, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                "\n")
                     .outcome.has_value());
}

TEST(JsonRpc, ManyConcurrentCallsAllAnswered) {
    EchoHandler h;
    std::string input = kInit;
    for (int i = 1; i <= 200; ++i)
        input += json{{"jsonrpc", "2.0"},
                      {"id", i},
                      {"method", "tools/call"},
                      {"params", {{"name", "request"}, {"arguments", {{"ops", std::to_string(i)}}}}}}
                     .dump() +
                 "\n";
    auto s = run_session(h, input);
    ASSERT_TRUE(s.outcome.has_value());
    EXPECT_EQ(s.replies.size(), 201u);
    EXPECT_EQ(h.calls.load(), 200);
    // Comparing each echo with its own id catches replies swapped between calls, which the counts
    // alone would miss.
    for (int i = 1; i <= 200; ++i) EXPECT_EQ((*reply_for(s, i))["result"]["echo"]["ops"], std::to_string(i));
}

TEST(JsonRpc, ClosedOutputEndsServingQuietly) {
    EchoHandler h;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);  // nobody reads the replies
    // Without this, the first write to the closed pipe would raise SIGPIPE and end the whole test
    // process instead of returning an error to serve(). The setting stays in force for the tests
    // that run later in the process.
    signal(SIGPIPE, SIG_IGN);
    std::string input = kInit + R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                "\n";
    // One write before serving is enough here, as these two short lines fit in the pipe's buffer.
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Input stays open: serving must end because output is gone.
    auto outcome = serve(h, in[0], out[1], 2);
    EXPECT_TRUE(outcome.has_value());
    close(in[1]);
    close(in[0]);
    close(out[1]);
}

TEST(JsonRpc, MalformedMessagesAreAnsweredAndServingGoesOn) {
    // 600 levels is a little over the limit of 512, while the 300,000 below would exhaust the
    // stack of a reader that recurses at each level.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::string deeper = std::string(300'000, '[') + std::string(300'000, ']');
    auto invalid = [](json id, const std::string& why) {
        return json{
            {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32600}, {"message", "Invalid Request: " + why}}}};
    };
    // The code is that of a parse error, but the id is kept where it can be read, even when it
    // comes after the deep part, as "late" does. An id that is an object still gives null.
    auto too_deep = [](json id) {
        return json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"error", {{"code", -32700}, {"message", "Parse error: nesting deeper than 512 levels"}}}};
    };
    const std::string unsupported = "batches are not supported; send one message per line";
    struct Case {
        std::string line;
        // A batch is answered by one line holding an array, so it counts as one reply here. An
        // empty list means that the message must get no answer.
        std::vector<json> replies;  // besides the ping that follows
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7})", {invalid(7, "method is missing")}},
        {R"({"jsonrpc":"2.0","id":"x","params":{}})", {invalid("x", "method is missing")}},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", {invalid(nullptr, "id must be a string or a number")}},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", {invalid(nullptr, "id must be a string or a number")}},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", {invalid(nullptr, "id must be a string or a number")}},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {invalid(nullptr, "id must be a string or a number")}},
        {R"({"jsonrpc":"2.0","id":8,"method":1})", {invalid(8, "method must be a string")}},
        {R"({"jsonrpc":"2.0","method":1})", {invalid(nullptr, "method must be a string")}},
        {R"({"id":9,"method":"ping"})", {invalid(9, "jsonrpc must be \"2.0\"")}},
        {R"({"jsonrpc":"1.0","id":9,"method":"ping"})", {invalid(9, "jsonrpc must be \"2.0\"")}},
        {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":3})",
         {invalid(10, "params must be an object or an array")}},
        {R"({})", {invalid(nullptr, "jsonrpc must be \"2.0\"")}},
        {"42", {invalid(nullptr, "a message must be an object")}},
        {"[]", {invalid(nullptr, "empty batch")}},
        {R"([{"jsonrpc":"2.0","id":11,"method":"ping"},{"jsonrpc":"2.0","method":"n"},1])",
         {json::array({invalid(11, unsupported), invalid(nullptr, "a message must be an object")})}},
        {R"([{"jsonrpc":"2.0","method":"n"}])", {}},
        {"{\"jsonrpc\":\"2.0\",",
         {json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}}},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
         {json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}}},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})",
         {json{{"jsonrpc", "2.0"}, {"id", 2.5}, {"result", json::object()}}}},
        // Too deep to read: answered under the id when one can be found.
        {R"({"jsonrpc":"2.0","id":12,"method":"ping","params":)" + deep + "}", {too_deep(12)}},
        {R"({"jsonrpc":"2.0","method":"ping","params":)" + deeper + R"(,"id":"late"})", {too_deep("late")}},
        {R"({"jsonrpc":"2.0","id":{"k":1},"method":"ping","params":)" + deep + "}", {too_deep(nullptr)}},
        {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"request","arguments":)" + deeper + "}}",
         {too_deep(13)}},
        // Responses from the client and notifications are not answered.
        {R"({"jsonrpc":"2.0","id":5,"result":{}})", {}},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", {}},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", {}},
    };
    for (const auto& c : cases) {
        EchoHandler h;
        auto s = run_session(h, kInit + c.line + "\n" +
                                    R"({"jsonrpc":"2.0","id":99,"method":"ping"})"
                                    "\n");
        ASSERT_TRUE(s.outcome.has_value()) << c.line.substr(0, 80);
        std::vector<json> others;
        for (const auto& r : s.replies)
            if (!r.is_object() || (r["id"] != 0 && r["id"] != 99)) others.push_back(r);
        EXPECT_EQ(others, c.replies) << c.line.substr(0, 80);
        // The ping stands after the case in the input, so its answer shows that serving went on
        // past the bad line.
        ASSERT_NE(reply_for(s, 99), nullptr) << c.line.substr(0, 80);
        EXPECT_EQ((*reply_for(s, 99))["result"], json::object());
    }
}

// The limit is 1024 bytes and the long lines have 5000, while the handshake and the ping fit. The
// ping between them is answered only if reading picks up again right after the line feed that ends
// the dropped line.
TEST(JsonRpc, OverlongLinesAreDroppedWithBoundedMemory) {
    EchoHandler h;
    const std::string big(5000, 'x');
    auto s = run_session(h,
                         kInit + big + "\n" +
                             R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n" +
                             big,
                         1024);
    ASSERT_TRUE(s.outcome.has_value());
    std::size_t refused = 0;
    for (const auto& r : s.replies)
        if (r["id"].is_null()) {
            ++refused;
            EXPECT_EQ(r["error"], (json{{"code", -32700}, {"message", "Parse error: message longer than 1024 bytes"}}));
        }
    // A reader that dropped 1024 bytes and took the rest for a new line would refuse the same line
    // several times, so the count has to be exact.
    EXPECT_EQ(refused, 2u);  // the one followed by a newline and the one cut by the end of input
    ASSERT_NE(reply_for(s, 1), nullptr);
}
