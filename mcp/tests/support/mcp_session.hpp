#pragma once

// One server process shared by several client threads, as a host with
// several agents drives it: requests go out on the one input as they come,
// each thread waits for the reply that carries its own id.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp_process.hpp"

namespace vantu::mcp::testing {

class McpSession {
public:
    // Starts and initialises the server; `started()` tells whether it did.
    explicit McpSession(const McpProcessOptions& options) : process_(options) {
        ok_ = process_.started() && process_.initialize();
        if (ok_) reader_ = std::thread([this] { read_replies(); });
    }
    ~McpSession() { (void)finish(); }
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    bool started() const { return ok_; }

    // Closes the server's input and waits for it to exit: its exit status,
    // or -1 for a signal (or when it ended before).
    int finish() {
        const int status = process_.finish();
        if (reader_.joinable()) reader_.join();
        return status;
    }

    // One `request` tool call; the entries of its reply (`results`), or null
    // when the server gave no result.
    nlohmann::json request(const std::string& ops) {
        std::int64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++last_id_;
            const nlohmann::json call{
                {"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "request"}, {"arguments", {{"ops", ops}, {"presentation", "verbose"}}}}}};
            if (!process_.send(call)) return nullptr;
        }
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return replies_.contains(id) || ended_; });
        auto it = replies_.find(id);
        if (it == replies_.end()) return nullptr;
        nlohmann::json reply = std::move(it->second);
        replies_.erase(it);
        if (!reply.contains("result")) return nullptr;
        auto text = nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>());
        return text.contains("results") ? text["results"] : nlohmann::json::array({text});
    }

    // `request` timed in milliseconds.
    double timed(const std::string& ops, nlohmann::json* out = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        nlohmann::json entries = request(ops);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (out != nullptr) *out = std::move(entries);
        return ms;
    }

private:
    void read_replies() {
        for (;;) {
            auto reply = process_.reply(std::chrono::minutes(10));
            std::lock_guard lock(mutex_);
            if (!reply) {
                ended_ = true;
                arrived_.notify_all();
                return;
            }
            if (reply->contains("id") && (*reply)["id"].is_number_integer()) {
                const auto id = (*reply)["id"].get<std::int64_t>();
                replies_[id] = std::move(*reply);
            }
            arrived_.notify_all();
        }
    }

    McpProcess process_;
    bool ok_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::int64_t, nlohmann::json> replies_;
    std::int64_t last_id_ = 0;
    bool ended_ = false;
};

// A session on a new server started with `options`; a server that did not
// start is reported.
inline std::unique_ptr<McpSession> started_session(const McpProcessOptions& options) {
    auto session = std::make_unique<McpSession>(options);
    EXPECT_TRUE(session->started());
    return session;
}

}  // namespace vantu::mcp::testing
