// Shared pieces of the benchmarks that compare against the whole server: a
// `vantu-mcp` process spoken to line by line over its standard input and
// output, a statement run on a plain SQLite connection, and the median of a
// list of timings.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <variant>

#include <algorithm>
#include <cstdlib>
#include <string>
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
// as an MCP client does; the process stops on any pipe failure. The server
// ends when its input is closed, which the destructor does.
class StdioServer {
public:
    StdioServer(const char* program, const std::vector<std::string>& args) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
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
        return exchange({{"jsonrpc", "2.0"},
                         {"id", ++id_},
                         {"method", "tools/call"},
                         {"params", {{"name", "request"}, {"arguments", {{"ops", ops}}}}}});
    }

private:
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

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int id_ = 0;
    std::string buffer_;
};

}  // namespace bench_support
