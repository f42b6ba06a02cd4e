#include "vantu/mcp/jsonrpc.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu::mcp {

using nlohmann::json;

namespace {

constexpr const char* kLatestVersion = "2025-11-25";

enum class LineRead : std::uint8_t { Line, TooLong, End };

// Reads newline-terminated lines from a descriptor. A line longer than
// `max_bytes` is not kept: its bytes are dropped up to the next newline and
// reported as TooLong, so memory stays bounded whatever the peer sends.
class LineReader {
public:
    LineReader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

    LineRead next(std::string& line) {
        for (;;) {
            if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                const bool dropped = dropping_ || nl > max_bytes_;
                if (!dropped) line.assign(buf_, 0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                dropping_ = false;
                if (dropped) return LineRead::TooLong;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return LineRead::Line;
            }
            if (buf_.size() > max_bytes_) {
                dropping_ = true;
                buf_.clear();
            }
            scanned_ = buf_.size();
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (dropping_) {
                    dropping_ = false;
                    buf_.clear();
                    scanned_ = 0;
                    return LineRead::TooLong;
                }
                if (buf_.empty()) return LineRead::End;
                line.swap(buf_);
                buf_.clear();
                scanned_ = 0;
                return LineRead::Line;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::size_t max_bytes_;
    std::string buf_;
    size_t scanned_ = 0;
    bool dropping_ = false;  // inside a line that is too long
};

json error_response(const json& id, int code, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string rpc_line_text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether `text` and its line feed fit in one line.
bool rpc_line_fits(const std::string& text) { return text.size() < kMaxReplyLineBytes; }

// A message that is not an array, as one line of at most kMaxReplyLineBytes
// (its line feed not counted in `text`); see jsonrpc.hpp.
std::string rpc_single_line_within(const json& message, std::string text) {
    if (rpc_line_fits(text)) return text;
    json id = message.is_object() ? message.value("id", json()) : json();
    const auto error = message.is_object() ? message.find("error") : message.end();
    json shrunk;
    if (message.is_object() && error != message.end() && error->is_object()) {
        const auto code = error->find("code");
        const auto said = error->find("message");
        shrunk = error_response(
            id, code != error->end() && code->is_number_integer() ? code->get<int>() : kInternalError,
            said != error->end() && said->is_string() ? cut_long_text(said->get_ref<const std::string&>())
                                                      : std::string("error message too long"));
    } else {
        shrunk = error_response(id, kInternalError,
                                "reply of " + std::to_string(text.size() + 1) + " bytes is longer than the " +
                                    std::to_string(kMaxReplyLineBytes) +
                                    " bytes (8 MiB) one message may take; ask for less");
    }
    text = rpc_line_text(shrunk);
    if (rpc_line_fits(text)) return text;
    shrunk["id"] = nullptr;  // the id alone is too long to answer under
    return rpc_line_text(shrunk);
}

// The message as the line written for it (without its line feed), within
// kMaxReplyLineBytes: a reply array keeps, in order, the members that fit.
std::string rpc_line_within(const json& message) {
    std::string text = rpc_line_text(message);
    if (rpc_line_fits(text) || !message.is_array()) return rpc_single_line_within(message, std::move(text));
    std::string kept = "[";
    for (const json& member : message) {
        std::string one = rpc_single_line_within(member, rpc_line_text(member));
        if (kept.size() + one.size() + 2 >= kMaxReplyLineBytes) continue;
        if (kept.size() > 1) kept.push_back(',');
        kept += one;
    }
    if (kept.size() == 1)
        return rpc_single_line_within(
            json(), rpc_line_text(error_response(nullptr, kInvalidRequest, "Invalid Request: batch replies too long")));
    kept.push_back(']');
    return kept;
}

// Serialised, flushed writes; remembers when the peer stopped reading.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}

    void send(const json& message) {
        std::string text = rpc_line_within(message);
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

json result_response(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

bool usable_rpc_id(const json& id) { return id.is_string() || id.is_number(); }

// Walks a message that could not be read whole (one nested too deeply) for
// its "id" member, building nothing but that id. The id stays null when the
// message has none, or one that is not a string or a number.
class RpcIdProbe {
public:
    bool null() {
        return scalar([] { return json(); });
    }
    bool boolean(bool) {
        return scalar([] { return json(); });
    }
    bool number_integer(json::number_integer_t v) {
        return scalar([v] { return json(v); });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar([v] { return json(v); });
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return scalar([v] { return json(v); });
    }
    bool string(json::string_t& v) {
        return scalar([&v] { return json(v); });
    }
    bool binary(json::binary_t&) {
        return scalar([] { return json(); });
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1) at_id_ = name == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

    json id;

private:
    template <typename Make>
    bool scalar(Make make) {
        if (depth_ == 1 && at_id_) id = make();
        at_id_ = at_id_ && depth_ != 1;
        return true;
    }
    bool open() {
        scalar([] { return json(); });
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
    bool at_id_ = false;
};

json probe_request_id(std::string_view line) {
    RpcIdProbe probe;
    json::sax_parse(line.begin(), line.end(), &probe);
    return probe.id;
}

// One message as JSON-RPC 2.0 sees it.
struct RpcMessage {
    enum class Kind : std::uint8_t { Request, Notification, Response, Invalid };
    Kind kind = Kind::Invalid;
    json id;  // Request: its id; Invalid: its id when usable, else null
    std::string method;
    json params;
    std::string problem;  // Invalid: what is wrong
};

RpcMessage classify_message(json message) {
    RpcMessage out;
    auto invalid = [&out](std::string problem) {
        out.kind = RpcMessage::Kind::Invalid;
        out.problem = std::move(problem);
        return std::move(out);
    };
    if (!message.is_object()) return invalid("a message must be an object");
    const auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    if (has_id && usable_rpc_id(*id_it)) out.id = *id_it;
    const auto method_it = message.find("method");
    if (method_it == message.end() && has_id && (message.contains("result") || message.contains("error"))) {
        out.kind = RpcMessage::Kind::Response;  // from the client; nothing here waits for one
        return out;
    }
    if (has_id && !usable_rpc_id(*id_it)) return invalid("id must be a string or a number");
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return invalid("jsonrpc must be \"2.0\"");
    if (method_it == message.end()) return invalid("method is missing");
    if (!method_it->is_string()) return invalid("method must be a string");
    const auto params_it = message.find("params");
    if (params_it != message.end() && !params_it->is_object() && !params_it->is_array())
        return invalid("params must be an object or an array");
    out.method = method_it->get<std::string>();
    out.params = params_it != message.end() ? std::move(*params_it) : json::object();
    out.kind = has_id ? RpcMessage::Kind::Request : RpcMessage::Kind::Notification;
    return out;
}

// The answer to a batch (a JSON array of messages), which this server does
// not run: every request and every invalid member is refused, in one array;
// none when the batch holds only notifications and responses.
std::optional<json> refuse_batch(const json& batch) {
    if (batch.empty()) return error_response(nullptr, kInvalidRequest, "Invalid Request: empty batch");
    json replies = json::array();
    for (const auto& member : batch) {
        auto message = classify_message(member);
        if (message.kind == RpcMessage::Kind::Request)
            replies.push_back(error_response(message.id, kInvalidRequest,
                                             "Invalid Request: batches are not supported; send one message per line"));
        else if (message.kind == RpcMessage::Kind::Invalid)
            replies.push_back(error_response(message.id, kInvalidRequest, "Invalid Request: " + message.problem));
    }
    if (replies.empty()) return std::nullopt;
    return replies;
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

std::expected<void, std::string> serve(McpHandler& handler, int in_fd, int out_fd, std::size_t workers,
                                       std::size_t max_message_bytes) {
    LineReader reader(in_fd, max_message_bytes);
    Writer writer(out_fd);
    bool initialized = false;
    std::string line;
    // The pool is destroyed (and drained) before the function returns, after
    // the handler has heard that the input ended.
    WorkerPool pool(workers);
    struct InputEnd {
        McpHandler& handler;
        ~InputEnd() { handler.input_ended(); }
    } input_end{handler};

    while (!writer.closed()) {
        const auto got = reader.next(line);
        if (got == LineRead::End) break;
        if (got == LineRead::TooLong) {
            writer.send(
                error_response(nullptr, kParseError,
                               "Parse error: message longer than " + std::to_string(max_message_bytes) + " bytes"));
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = read_json(line, {.max_bytes = max_message_bytes});
        if (!parsed) {
            // A syntax error leaves no id to answer; a message refused for its
            // size or nesting is answered under its id when it has one.
            if (parsed.error().kind == JsonReadError::Kind::Syntax)
                writer.send(error_response(nullptr, kParseError, "Parse error"));
            else
                writer.send(
                    error_response(probe_request_id(line), kParseError, "Parse error: " + parsed.error().message));
            continue;
        }
        if (parsed->is_array()) {
            if (auto reply = refuse_batch(*parsed)) writer.send(*reply);
            continue;
        }
        auto message = classify_message(std::move(*parsed));
        if (message.kind == RpcMessage::Kind::Invalid) {
            writer.send(error_response(message.id, kInvalidRequest, "Invalid Request: " + message.problem));
            continue;
        }
        if (message.kind != RpcMessage::Kind::Request) continue;  // notifications and responses are not answered

        if (!initialized) {
            if (message.method == "initialize") {
                writer.send(answer(handler, message.method, message.id, message.params));
                initialized = true;
                continue;
            }
            if (message.method != "ping") return std::unexpected("expected initialize request, got " + message.method);
        }
        pool.post([&handler, &writer, message = std::move(message)] {
            writer.send(answer(handler, message.method, message.id, message.params));
        });
    }
    if (!initialized) return std::unexpected(std::string("connection closed: initialize request"));
    return {};
}

}  // namespace vantu::mcp
