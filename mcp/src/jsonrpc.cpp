#include "vantu/mcp/jsonrpc.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantu::mcp {

using nlohmann::json;

namespace {

constexpr const char* kLatestVersion = "2025-11-25";

// Reads newline-terminated lines from a descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    bool next(std::string& line) {
        for (;;) {
            if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                line.assign(buf_, 0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            scanned_ = buf_.size();
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (buf_.empty()) return false;
                line.swap(buf_);
                buf_.clear();
                scanned_ = 0;
                return true;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
    size_t scanned_ = 0;
};

// Serialised, flushed writes; remembers when the peer stopped reading.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}

    void send(const json& message) {
        std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        text.push_back('\n');
        std::lock_guard lock(mu_);
        if (closed_) return;
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed_ = true;
                return;
            }
            off += static_cast<size_t>(n);
        }
    }

    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    int fd_;
    std::mutex mu_;
    bool closed_ = false;
};

class WorkerPool {
public:
    explicit WorkerPool(size_t n) {
        if (n == 0) n = 1;
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~WorkerPool() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopping, queue drained
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
};

json error_response(const json& id, int code, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result_response(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json answer(McpHandler& handler, const std::string& method, const json& id, const json& params) {
    auto reply = [&](std::expected<json, RpcError> r) {
        return r ? result_response(id, std::move(*r)) : error_response(id, r.error().code, r.error().message);
    };
    try {
        if (method == "initialize") {
            json result = handler.server_info();
            std::string requested;
            if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
                requested = params["protocolVersion"].get<std::string>();
            result["protocolVersion"] = negotiate_protocol_version(requested);
            return result_response(id, std::move(result));
        }
        if (method == "ping") return result_response(id, json::object());
        if (method == "tools/list") return reply(handler.list_tools(params));
        if (method == "tools/call") return reply(handler.call_tool(params));
        if (method == "prompts/list") return result_response(id, json{{"prompts", json::array()}});
        if (method == "resources/list") return result_response(id, json{{"resources", json::array()}});
        if (method == "resources/templates/list")
            return result_response(id, json{{"resourceTemplates", json::array()}});
        return error_response(id, kMethodNotFound, method);
    } catch (const std::exception& e) {
        return error_response(id, kInternalError, e.what());
    }
}

}  // namespace

std::string negotiate_protocol_version(const std::string& requested) {
    static const char* const supported[] = {"2024-11-05", "2025-03-26", "2025-06-18", kLatestVersion};
    for (const char* v : supported)
        if (requested == v) return requested;
    return kLatestVersion;
}

std::expected<void, std::string> serve(McpHandler& handler, int in_fd, int out_fd, std::size_t workers) {
    LineReader reader(in_fd);
    Writer writer(out_fd);
    bool initialized = false;
    std::string line;
    // The pool is destroyed (and drained) before the function returns.
    WorkerPool pool(workers);

    while (!writer.closed() && reader.next(line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json message = json::parse(line, nullptr, false);
        if (message.is_discarded()) {
            writer.send(error_response(nullptr, -32700, "Parse error"));
            continue;
        }
        if (!message.is_object()) {
            writer.send(error_response(nullptr, -32600, "Invalid Request"));
            continue;
        }
        auto method_it = message.find("method");
        if (method_it == message.end()) continue;  // a response from the client; nothing waits for one
        if (!method_it->is_string()) {
            writer.send(error_response(message.value("id", json()), -32600, "Invalid Request"));
            continue;
        }
        std::string method = method_it->get<std::string>();
        auto id_it = message.find("id");
        if (id_it == message.end()) continue;  // notifications are never answered
        json id = *id_it;
        json params = message.value("params", json::object());

        if (!initialized) {
            if (method == "initialize") {
                writer.send(answer(handler, method, id, params));
                initialized = true;
                continue;
            }
            if (method != "ping") return std::unexpected("expected initialize request, got " + method);
        }
        pool.post([&handler, &writer, method = std::move(method), id = std::move(id), params = std::move(params)] {
            writer.send(answer(handler, method, id, params));
        });
    }
    if (!initialized) return std::unexpected(std::string("connection closed: initialize request"));
    return {};
}

}  // namespace vantu::mcp
