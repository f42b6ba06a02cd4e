// Shared pieces of the benchmarks that compare against the whole server: a
// `vantu-mcp` process spoken to line by line over its standard input and
// output (optionally held to a few processors, with several requests in
// flight), a statement run on a plain SQLite connection, and the median of a
// list of timings.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <variant>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench_support {

// The middle value (the upper one of an even count); 0 for no values.
inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Milliseconds that `work` takes.
template <class Work>
double elapsed_ms(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The server program to run: the one VANTU_BENCH_MCP_BIN names when set, else
// `built` (the one built with the benchmark).
inline const char* chosen_mcp_bin(const char* built) {
    const char* chosen = std::getenv("VANTU_BENCH_MCP_BIN");
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

// How many processors a server is held to: VANTU_BENCH_CPUS when set (the
// first that many this process may use, as `taskset -c 0-5` does for 6),
// else 0 for all of them.
inline int chosen_server_cpus() {
    const char* text = std::getenv("VANTU_BENCH_CPUS");
    return text != nullptr && *text != '\0' ? std::max(0, std::atoi(text)) : 0;
}

// A read-only plain SQLite connection to a database file; the process stops
// when it cannot be opened.
inline sqlite3* open_plain_reader(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fmt::print(stderr, "plain open failed: {}\n", path.string());
        std::abort();
    }
    sqlite3_busy_timeout(db, 30'000);
    return db;
}

struct PlainRun {
    double ms = 0;
    std::size_t rows = 0;
    std::size_t bytes = 0;  // of every column value read
};

// Runs `sql` with `binds` (texts or integers, from ?1 on) and reads every
// column of every row; the process stops on an error.
inline PlainRun time_plain_query(sqlite3* db, const std::string& sql,
                                 const std::vector<std::variant<std::string, std::int64_t>>& binds) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        fmt::print(stderr, "plain prepare failed: {}: {}\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
    for (std::size_t i = 0; i < binds.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const auto* text = std::get_if<std::string>(&binds[i]))
            sqlite3_bind_text(st, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_int64(st, at, std::get<std::int64_t>(binds[i]));
    }
    PlainRun out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++out.rows;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT) sqlite3_column_text(st, c);
            out.bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        }
    }
    if (rc != SQLITE_DONE) {
        fmt::print(stderr, "plain step failed: {}: {}\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
    sqlite3_finalize(st);
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// A server process started with `args` (after the program name), initialised
// as an MCP client does; the process stops on any pipe failure. With `cpus`
// above 0 the server runs on the first `cpus` processors this process may use
// only. The server ends when its input is closed, which the destructor does.
class StdioServer {
public:
    StdioServer(const char* program, const std::vector<std::string>& args, int cpus = 0) {
        int to_child[2], from_child[2];
        // Close-on-exec: another server started while this one runs must not
        // hold this one's input open.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
        std::vector<char*> argv{const_cast<char*>("vantu-mcp")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            if (cpus > 0) hold_to_processors(cpus);
            execv(program, argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        exchange({{"jsonrpc", "2.0"},
                  {"id", 0},
                  {"method", "initialize"},
                  {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()}}}});
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    StdioServer(const StdioServer&) = delete;
    StdioServer& operator=(const StdioServer&) = delete;
    ~StdioServer() {
        close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    // The server's process id.
    pid_t pid() const { return pid_; }

    // One `request` tool call with the operations text; the JSON-RPC reply.
    nlohmann::json request(const std::string& ops) {
        post(ops);
        return next_reply();
    }

    // Sends one `request` tool call without waiting for its reply, as a host
    // with several calls in flight does; the call's id.
    int post(const std::string& ops) {
        send({{"jsonrpc", "2.0"},
              {"id", ++id_},
              {"method", "tools/call"},
              {"params", {{"name", "request"}, {"arguments", {{"ops", ops}}}}}});
        return id_;
    }

    // The next reply the server writes, whichever call it answers.
    nlohmann::json next_reply() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return nlohmann::json::parse(line);
            }
            char chunk[65536];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                fmt::print(stderr, "vantu-mcp ended\n");
                std::abort();
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    // Holds the calling process (the child before it runs the server) to the
    // first `count` processors it may use.
    static void hold_to_processors(int count) {
        cpu_set_t allowed, chosen;
        CPU_ZERO(&allowed);
        CPU_ZERO(&chosen);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &chosen);
            ++taken;
        }
        if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) _exit(126);
    }

    void send(const nlohmann::json& message) {
        std::string line = message.dump() + "\n";
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = write(in_, line.data() + done, line.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    nlohmann::json exchange(const nlohmann::json& message) {
        send(message);
        return next_reply();
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int id_ = 0;
    std::string buffer_;
};

// The answer of one `request` call: the operations' entries and the size of
// its text in bytes.
struct OpsReply {
    nlohmann::json results;
    std::size_t bytes = 0;
};

// The answer of a `request` call's JSON-RPC reply; the process stops when the
// call itself failed.
inline OpsReply ops_reply(const nlohmann::json& reply) {
    if (!reply.contains("result")) {
        fmt::print(stderr, "call failed: {}\n", reply.dump().substr(0, 500));
        std::abort();
    }
    const auto& text = reply["result"]["content"][0]["text"].get_ref<const std::string&>();
    return {nlohmann::json::parse(text)["results"], text.size()};
}

// Sends the operations `ops` (a JSON array) as one request; their answer.
inline OpsReply send_ops(StdioServer& server, const nlohmann::json& ops) {
    return ops_reply(server.request(ops.dump()));
}

// How many of a request's entries failed ("ok": false). A failure is printed
// while `told` is false, which it then becomes: a caller that keeps `told`
// sees its first failure only.
inline int failed_ops(const nlohmann::json& results, bool& told) {
    int failed = 0;
    for (const auto& entry : results) {
        if (entry.value("ok", false)) continue;
        ++failed;
        if (!std::exchange(told, true)) fmt::print(stderr, "operation failed: {}\n", entry.dump().substr(0, 300));
    }
    return failed;
}

// Sends `ops` as one request; the process stops when an operation fails.
inline OpsReply checked_ops(StdioServer& server, const nlohmann::json& ops) {
    OpsReply reply = send_ops(server, ops);
    bool told = false;
    if (failed_ops(reply.results, told) > 0) std::abort();
    return reply;
}

// Sends `ops` in requests of at most `per_call` operations; the process stops
// when one fails.
inline void write_ops(StdioServer& server, const std::vector<nlohmann::json>& ops, std::size_t per_call) {
    for (std::size_t first = 0; first < ops.size(); first += per_call) {
        const std::size_t end = std::min(ops.size(), first + per_call);
        checked_ops(server, nlohmann::json(std::vector<nlohmann::json>(ops.begin() + first, ops.begin() + end)));
    }
}

}  // namespace bench_support
