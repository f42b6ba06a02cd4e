// Hostile input over the real protocol: the built `vantu-mcp` serves a
// database file, and every case must be answered while the server stays up.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

using nlohmann::json;

namespace {

// One `vantu-mcp` process spoken to over its standard input and output.
class McpProcess {
public:
    explicit McpProcess(const std::filesystem::path& db) {
        std::signal(SIGPIPE, SIG_IGN);  // a dead server shows as a failed write, not a dead test
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        const std::string db_arg = db.string();
        const char* argv[] = {VANTU_MCP_REAL_BIN, "--db", db_arg.c_str(), "--pack", "kg", "--no-embed", nullptr};
        if (posix_spawn(&pid_, VANTU_MCP_REAL_BIN, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~McpProcess() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (from_ >= 0) ::close(from_);
    }

    bool send(const std::string& line) {
        const std::string data = line + "\n";
        std::size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::write(to_, data.data() + off, data.size() - off);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const json& message) { return send(message.dump()); }

    // The next reply line, or none when the server closed its output or
    // stayed silent for 60 seconds.
    std::optional<json> reply() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return json::parse(line);
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Closes standard input and waits: the exit status, or -1 for a signal.
    int finish() {
        ::close(to_);
        to_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};

json request(int id, const std::string& method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json tool_call(int id, const std::string& ops) {
    return request(id, "tools/call", {{"name", "request"}, {"arguments", {{"ops", ops}}}});
}

std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

std::string repeated(const std::string& part, std::size_t n, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + part;
    return out;
}

json error_of(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

}  // namespace

TEST(Fault, HostileInputIsAnsweredAndTheServerStaysUp) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantu-mcp-fault-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    McpProcess server(dir / "fault.db");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.send(request(0, "initialize", {{"protocolVersion", "2025-11-25"},
                                                      {"capabilities", json::object()},
                                                      {"clientInfo", {{"name", "fault"}, {"version", "1"}}}})));
    ASSERT_TRUE(server.reply().has_value());
    ASSERT_TRUE(server.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));

    const std::size_t kDeep = 300'000;  // far past what a recursive reader's stack survives
    const std::string too_deep_text = "nesting deeper than 128 levels";
    const std::string deep_params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(kDeep) + "}";
    const std::string call = R"(create(kind="concept", name="a, b | ]"))";
    const std::string json_entry = R"({"tool":"create","args":{"kind":"concept","name":"n"}})";
    struct Case {
        std::string what;
        std::string line;
        json id;     // of the answer
        json error;  // the answer's error
    };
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
    int ping_id = 1000;
    for (const auto& c : cases) {
        ASSERT_TRUE(server.send(c.line)) << c.what;
        const auto answer = server.reply();
        ASSERT_TRUE(answer.has_value()) << c.what << ": no answer";
        EXPECT_EQ((*answer)["id"], c.id) << c.what;
        EXPECT_EQ((*answer)["error"], c.error) << c.what << ": " << answer->dump().substr(0, 300);
        ASSERT_TRUE(server.send(request(++ping_id, "ping", json::object()))) << c.what << ": server gone";
        const auto pong = server.reply();
        ASSERT_TRUE(pong.has_value()) << c.what << ": server gone";
        EXPECT_EQ(*pong, (json{{"jsonrpc", "2.0"}, {"id", ping_id}, {"result", json::object()}})) << c.what;
    }

    // A bulk call far over its limit is refused by its verb, inside the reply.
    const std::string link = R"({"source_id":"a","target_id":"b","relation":"relates_to"})";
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
