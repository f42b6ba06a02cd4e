// Parameter records and handlers of the five comm verbs. Every handler acts
// in the caller's namespace and decodes its record strictly first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"

namespace vantu {
// A forward declaration is enough for the reference parameters below. Code that uses the runtime
// has to include its full header.
class Runtime;
}

namespace vantu::comm {

struct SendParams {
    // Storage refuses a recipient that differs from the acting namespace once trimmed.
    std::string to;
    std::string content;
    std::optional<std::string> subject;
    // Kept as the text the caller wrote. When absent, the outbound record's own identifier becomes
    // the thread.
    std::optional<std::string> thread_id;
};

struct InboxParams {
    // Absent and 0 stay distinguishable, so the handler can tell a missing limit from an explicit
    // zero.
    std::optional<std::uint32_t> limit;
    std::optional<std::string> status;
};

struct ReadParams {
    std::string id;
};

struct ReplyParams {
    std::string id;
    std::string content;
};

struct ThreadParams {
    std::string id;
    std::optional<std::uint32_t> limit;
};

// Decoders: a failure is InvalidInput "bad params: {reader message}".
std::expected<SendParams, RuntimeError> decode_send(const nlohmann::json& params);
std::expected<InboxParams, RuntimeError> decode_inbox(const nlohmann::json& params);
std::expected<ReadParams, RuntimeError> decode_read(const nlohmann::json& params);
std::expected<ReplyParams, RuntimeError> decode_reply(const nlohmann::json& params);
std::expected<ThreadParams, RuntimeError> decode_thread(const nlohmann::json& params);

using Result = std::expected<nlohmann::json, RuntimeError>;

// Handlers take a decoded record, so the matching decoder has to succeed first. The namespace is a
// view that the caller must keep alive during the call.
Result handle_send(const Runtime& runtime, std::string_view namespace_, const SendParams& p);
Result handle_reply(const Runtime& runtime, std::string_view namespace_, const ReplyParams& p);
Result handle_inbox(const Runtime& runtime, std::string_view namespace_, const InboxParams& p);
Result handle_read(const Runtime& runtime, std::string_view namespace_, const ReadParams& p);
Result handle_thread(const Runtime& runtime, std::string_view namespace_, const ThreadParams& p);

}  // namespace vantu::comm
