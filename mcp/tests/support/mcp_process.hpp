#pragma once

// A server process spoken to over its standard input and output, as an agent
// runs it: the program, its arguments and its environment are the caller's.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vantu::mcp::testing {

struct McpProcessOptions {
    std::string program = VANTU_MCP_REAL_BIN;
    std::vector<std::string> args;
    // Variables set (or, with no value, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    // The working folder; this process's when empty.
    std::filesystem::path cwd;
    // Standard error into a pipe read through stderr_fd() (else this process's).
    bool capture_stderr = false;
    // A file the standard error is appended to; this process's when empty.
    std::filesystem::path stderr_file;
};

class McpProcess {
public:
    // `vantu-mcp --db {db} --pack kg --no-embed`.
    explicit McpProcess(const std::filesystem::path& db)
        : McpProcess(McpProcessOptions{.args = {"--db", db.string(), "--pack", "kg", "--no-embed"}}) {}

    explicit McpProcess(const McpProcessOptions& options) {
        std::signal(SIGPIPE, SIG_IGN);  // a dead server shows as a failed write, not a dead test
        int in[2], out[2], err[2] = {-1, -1};
        // Close-on-exec, so that a server started at the same time from another
        // thread does not inherit this one's pipe ends and keep its input open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
        if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
        if (!options.stderr_file.empty())
            posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);

        std::vector<std::string> argv_text{options.program};
        argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!options.env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [name, value] : options.env)
            if (value) env_text.push_back(name + "=" + *value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (err[1] >= 0) ::close(err[1]);
        to_ = in[1];
        from_ = out[0];
        err_ = err[0];
    }
    ~McpProcess() {
        if (to_ >= 0) ::close(to_);
        if (err_ >= 0) ::close(err_);  // a server still writing its log sees a closed pipe
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (from_ >= 0) ::close(from_);
    }
    McpProcess(const McpProcess&) = delete;
    McpProcess& operator=(const McpProcess&) = delete;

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
    bool send(const nlohmann::json& message) { return send(message.dump()); }

    // The next reply, or none when the server closed its output or stayed
    // silent for `wait`.
    std::optional<nlohmann::json> reply(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        auto line = reply_line(wait);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }

    // The next reply line as written, without its line feed.
    std::optional<std::string> reply_line(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        for (;;) {
            if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buf_.size();
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends the handshake; true once the server answered it.
    bool initialize() {
        if (!send(nlohmann::json{{"jsonrpc", "2.0"},
                                 {"id", 0},
                                 {"method", "initialize"},
                                 {"params",
                                  {{"protocolVersion", "2025-11-25"},
                                   {"capabilities", nlohmann::json::object()},
                                   {"clientInfo", {{"name", "fault"}, {"version", "1"}}}}}}))
            return false;
        auto answer = reply();
        if (!answer || !answer->contains("result")) return false;
        return send(nlohmann::json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }

    // Closes standard input and waits: the exit status, or -1 for a signal.
    int finish() {
        if (pid_ <= 0) return -1;
        ::close(to_);
        to_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Sends a signal; safe from another thread while this one reads.
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Ends the process with SIGKILL and waits for it.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool started() const { return pid_ > 0; }

    // The read end of the server's standard error, with capture_stderr; else -1.
    int stderr_fd() const { return err_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int err_ = -1;
    std::string buf_;
    std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

}  // namespace vantu::mcp::testing
