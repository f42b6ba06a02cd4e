// JSON-RPC 2.0 over a pair of file descriptors, one compact JSON message per
// line, with the MCP handshake and the default answers of the protocol.
// Requests run concurrently on a fixed pool of worker threads; replies are
// written whole, one at a time, and flushed.
//
// Every line is read with bounded memory and nesting (types/json_read.hpp):
// a line that is too long or too deep is answered -32700 (under its id when
// one can be found), and never read into a value. After the handshake no
// message ends serving: one that is not valid JSON-RPC 2.0 (not an object, no
// method, an id other than a string or a number, no "jsonrpc": "2.0", params
// neither object nor array) is answered -32600, with its id when usable and
// null otherwise. Batches are not run: each request or invalid member of one
// is answered -32600 in one reply array.
//
// No line written is longer than kMaxReplyLineBytes, its line feed included.
// A longer message is not written as it is: an error keeps its code with its
// message cut in the middle (`cut_long_text`), a result is answered with a
// -32603 error giving its size, a reply array keeps the members that fit, in
// order; the id is answered null only when it alone would not fit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantu::mcp {

struct RpcError {
    int code = 0;
    std::string message;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// What a server decides; everything else is answered by `serve`.
class McpHandler {
public:
    virtual ~McpHandler() = default;
    // Members of the initialize result other than `protocolVersion`.
    virtual nlohmann::json server_info() = 0;
    virtual std::expected<nlohmann::json, RpcError> list_tools(const nlohmann::json& params) = 0;
    virtual std::expected<nlohmann::json, RpcError> call_tool(const nlohmann::json& params) = 0;
    // Input has ended (or the output is gone): the process begins to exit.
    // Called once, before the requests still running are waited for.
    virtual void input_ended() {}
};

// The protocol version answered for a client that asks for `requested`.
std::string negotiate_protocol_version(const std::string& requested);

// Longest message line read by default (64 MiB); a longer one is dropped and
// answered with a parse error.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// Longest line written (8 MiB), its line feed included.
inline constexpr std::size_t kMaxReplyLineBytes = std::size_t{8} << 20;

// Serves until `in_fd` reaches end of input or `out_fd` can no longer be
// written. Fails only when the client goes away (or speaks out of turn)
// before completing the initialize handshake.
std::expected<void, std::string> serve(McpHandler& handler, int in_fd, int out_fd, std::size_t workers,
                                       std::size_t max_message_bytes = kMaxMessageBytes);

}  // namespace vantu::mcp
