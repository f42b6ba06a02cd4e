// Hostile input over the real protocol: the built `vantu-mcp` serves a
// database file, and every case must be answered while the server stays up.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/mcp_process.hpp"

using nlohmann::json;

namespace {

using vantu::mcp::testing::McpProcess;

json request(int id, const std::string& method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The request text travels as a JSON string, so brackets inside it add nothing to the nesting of
// the message line. Text nested 300,000 deep therefore passes the line's 512-level limit and meets
// the request text's own 128-level limit, which is why those cases expect -32602 and not -32700.
json tool_call(int id, const std::string& ops) {
    return request(id, "tools/call", {{"name", "request"}, {"arguments", {{"ops", ops}}}});
}

// nested(3) gives [[[]]]. The brackets balance, so depth is the one thing a reader can object to.
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The separator goes before each part except the first: three parts "x" with "," give x,x,x, and n
// = 0 gives an empty string.
std::string repeated(const std::string& part, std::size_t n, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + part;
    return out;
}

json error_of(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

}  // namespace

TEST(Fault, HostileInputIsAnsweredAndTheServerStaysUp) {
    // The process id keeps test runs going on at the same time apart; whatever an earlier run left
    // under the same name is removed before the server opens its database there.
    const auto dir = std::filesystem::temp_directory_path() / ("vantu-mcp-fault-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    McpProcess server(dir / "fault.db");
    ASSERT_TRUE(server.started());
    // The handshake reply has to be read here, or each later reply() would return the answer to
    // the message before. The notification that follows has no id and gets no answer, so nothing
    // is read for it.
    ASSERT_TRUE(server.send(request(0, "initialize",
                                    {{"protocolVersion", "2025-11-25"},
                                     {"capabilities", json::object()},
                                     {"clientInfo", {{"name", "fault"}, {"version", "1"}}}})));
    ASSERT_TRUE(server.reply().has_value());
    ASSERT_TRUE(server.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));

    const std::size_t kDeep = 300'000;  // far past what a recursive reader's stack survives
    const std::string too_deep_text = "nesting deeper than 128 levels";
    const std::string deep_params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(kDeep) + "}";
    // The quoted name holds a comma, a pipe and a closing bracket, the marks that separate or end
    // calls. The expected counts of exactly 100000 and 5000 come out only if quoted text is
    // skipped when the calls are split.
    const std::string call = R"(create(kind="concept", name="a, b | ]"))";
    const std::string json_entry = R"({"tool":"create","args":{"kind":"concept","name":"n"}})";
    struct Case {
        std::string what;
        std::string line;
        json id;     // of the answer
        json error;  // the answer's error
    };
    // The positions are zero-based offsets of the first bracket past 128 levels. "stats(a=" takes
    // 8 characters, so the 129th "[" stands at 8 + 128 = 136; each {"k": takes 5, so the 129th "{"
    // stands at 8 + 128 * 5 = 648. Cases whose id is unusable or cannot be read expect a null id.
    const Case cases[] = {
        {"deep params of ping", deep_params, 1, error_of(-32700, "Parse error: nesting deeper than 512 levels")},
        {"deep arguments of a request call",
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"request","arguments":)" + nested(kDeep) +
             "}}",
         2, error_of(-32700, "Parse error: nesting deeper than 512 levels")},
        {"deep request text in JSON form",
         tool_call(3, R"({"tool":"stats","args":{"a":)" + nested(kDeep) + "}}").dump(), 3,
         error_of(-32602, "invalid JSON form: " + too_deep_text)},
        {"deep value in the request language", tool_call(4, "stats(a=" + nested(kDeep) + ")").dump(), 4,
         error_of(-32602, "at position 136: invalid value: " + too_deep_text)},
        {"deep object literal in the request language",
         tool_call(5, "stats(a=" + repeated("{\"k\":", kDeep, "") + "1" + std::string(kDeep, '}') + ")").dump(), 5,
         error_of(-32602, "at position 648: invalid value: " + too_deep_text)},
        {"batch of 100000 calls", tool_call(6, "[" + repeated(call, 100'000, ", ") + "]").dump(), 6,
         error_of(-32602, "batch has 100000 ops; max is 100")},
        {"chain of 5000 calls", tool_call(7, repeated(call, 5000, " | ")).dump(), 7,
         error_of(-32602, "batch has 5000 ops; max is 100")},
        {"JSON batch of 100000 entries", tool_call(8, "[" + repeated(json_entry, 100'000, ",") + "]").dump(), 8,
         error_of(-32602, "batch has 100000 ops; max is 100")},
        {"id without method", R"({"jsonrpc":"2.0","id":9})", 9, error_of(-32600, "Invalid Request: method is missing")},
        {"object as id", R"({"jsonrpc":"2.0","id":{"n":10},"method":"ping"})", nullptr,
         error_of(-32600, "Invalid Request: id must be a string or a number")},
        {"not an object", R"("ping")", nullptr, error_of(-32600, "Invalid Request: a message must be an object")},
        {"not JSON", "{\"jsonrpc\":", nullptr, error_of(-32700, "Parse error")},
        {"line over 64 MiB", std::string((std::size_t{64} << 20) + 10, ' '), nullptr,
         error_of(-32700, "Parse error: message longer than 67108864 bytes")},
    };
    // The pings use ids 1001 to 1013, clear of the ids of the cases and of the calls 98 and 99, so
    // a pong cannot be mistaken for another answer.
    int ping_id = 1000;
    for (const auto& c : cases) {
        ASSERT_TRUE(server.send(c.line)) << c.what;
        const auto answer = server.reply();
        ASSERT_TRUE(answer.has_value()) << c.what << ": no answer";
        EXPECT_EQ((*answer)["id"], c.id) << c.what;
        EXPECT_EQ((*answer)["error"], c.error) << c.what << ": " << answer->dump().substr(0, 300);
        // The ping shows more than a live server: a second, unwanted answer to the case would be
        // read here in place of the pong and fail the comparison below.
        ASSERT_TRUE(server.send(request(++ping_id, "ping", json::object()))) << c.what << ": server gone";
        const auto pong = server.reply();
        ASSERT_TRUE(pong.has_value()) << c.what << ": server gone";
        // The extra parentheses are needed because the macro would otherwise split its arguments
        // at the commas inside the braces.
        EXPECT_EQ(*pong, (json{{"jsonrpc", "2.0"}, {"id", ping_id}, {"result", json::object()}})) << c.what;
    }

    // A bulk call far over its limit is refused by its verb, inside the reply.
    const std::string link = R"({"source_id":"a","target_id":"b","relation":"relates_to"})";
    // This is a single operation, so the limit of 100 per batch does not apply and the verb's own
    // limit of 1000 entries does. The refusal is therefore text within a "result", not a JSON-RPC
    // "error".
    ASSERT_TRUE(server.send(tool_call(98, "link(links=[" + repeated(link, 100'000, ",") + "])")));
    const auto refused = server.reply();
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(refused->contains("result")) << refused->dump().substr(0, 300);
    EXPECT_NE((*refused)["result"]["content"][0]["text"].get<std::string>().find(
                  "bulk link limited to 1000 entries per request"),
              std::string::npos);

    // The tool still works on the same database.
    ASSERT_TRUE(server.send(tool_call(99, "stats()")));
    const auto stats = server.reply();
    ASSERT_TRUE(stats.has_value());
    ASSERT_TRUE(stats->contains("result")) << stats->dump();
    EXPECT_NE((*stats)["result"]["content"][0]["text"].get<std::string>().find("\"ok\": true"), std::string::npos);
    EXPECT_EQ(server.finish(), 0);
    std::filesystem::remove_all(dir);
}
