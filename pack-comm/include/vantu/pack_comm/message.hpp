// Message records: the pair of notes written for every message, the lookup of
// identifiers and short prefixes, and the JSON view of a message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::comm {

inline constexpr std::string_view kMessageKind = "message";

// A message as the send and reply verbs hand it over for storage.
struct OutgoingMessage {
    std::string from;  // the acting namespace's text
    std::string to;    // as the caller wrote it
    std::optional<std::string> subject;
    std::string content;
    std::optional<std::string> thread_id;  // kept as written
    std::string sent_at;
};

// Stores a message in the acting namespace as an outbound record and an
// inbound copy. A recipient other than the acting namespace (after trimming)
// is refused before anything is written. Without a thread identifier the
// outbound record's own identifier becomes the thread. Both records are
// written in one unit: a failing step leaves neither. Returns the outbound
// record.
std::expected<Note, RuntimeError> dual_write(const Runtime& runtime, std::string_view namespace_,
                                             const OutgoingMessage& message);

// An identifier in any of its written forms: 32 hexadecimal digits, the
// hyphenated form, that form in braces or after "urn:uuid:".
std::optional<Uuid> parse_identifier_text(std::string_view text);

// A full identifier is returned as it stands; a text of at least 8
// hexadecimal digits must prefix exactly one live entity or note, or one
// event or graph edge, of the namespace. `label` begins the error texts.
std::expected<Uuid, RuntimeError> resolve_record_prefix(const Runtime& runtime, std::string_view namespace_,
                                                        std::string_view text, std::string_view label);

// The JSON view of a message note.
nlohmann::json message_view(const Note& note);

// Order of views by their `created_at` text (byte order; a value without a
// string `created_at` sorts as the empty text).
bool created_at_less(const nlohmann::json& a, const nlohmann::json& b);

// The current UTC time as RFC 3339 with the "+00:00" offset and a fraction of
// 0, 3, 6 or 9 digits.
std::string send_time_text();

}  // namespace vantu::comm
