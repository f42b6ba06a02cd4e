/*
 * Stores a sent message as two notes, an outbound and an inbound one, and supplies the id, view
 * and time helpers that the message verbs build on. dual_write checks the recipient, prepares both
 * notes and only then opens a write unit, so a refusal up to that point leaves the database
 * untouched. The two notes share a thread id, and the inbound one points back through
 * `outbound_ref`. For reading, resolve_record_prefix turns caller text into an id, message_view
 * renders a note as JSON, and created_at_less orders such views.
 */
#include "vantu/pack_comm/message.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "vantu/db/sql.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu::comm {

using nlohmann::json;

namespace {

// The thread comes in separately from `m` because the outbound record of a new conversation starts
// with null, while its inbound copy already has the final value. A missing subject is written as
// an explicit null.
json message_properties(const OutgoingMessage& m, std::string_view direction, const json& thread_id) {
    json props = json::object();
    props["from"] = m.from;
    props["to"] = m.to;
    props["direction"] = direction;
    props["subject"] = m.subject ? json(*m.subject) : json();
    props["thread_id"] = thread_id;
    props["read"] = false;
    props["sent_at"] = m.sent_at;
    return props;
}

// Succeeds only when the trimmed recipient is the caller's own namespace. Parsing merely picks the
// error: "lo cal" is an invalid namespace, while a well-formed foreign one is a denied
// cross-namespace write.
std::expected<void, RuntimeError> check_recipient(std::string_view namespace_, const std::string& to) {
    const std::string_view stripped = trim_unicode_whitespace(to);
    if (stripped == namespace_) return {};
    auto parsed = Namespace::parse(stripped);
    if (!parsed)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("send: invalid recipient namespace {}: {}", to, parsed.error().to_string())));
    return std::unexpected(RuntimeError(RuntimeError::CrossNamespaceWrite{std::string(stripped)}));
}

std::expected<PreparedNote, RuntimeError> prepare_message(const Runtime& runtime, std::string_view namespace_,
                                                          const OutgoingMessage& m, json properties) {
    return prepare_note(runtime, namespace_,
                        NewNote{std::string(kMessageKind),
                                m.subject,
                                m.content,
                                std::nullopt,
                                std::nullopt,
                                std::move(properties),
                                {},
                                std::nullopt});
}

}  // namespace

// Returns the outbound note as finally stored. A given `thread_id` is kept character for
// character, so callers must bring it into canonical form first, as handle_send and handle_reply
// do.
std::expected<Note, RuntimeError> dual_write(const Runtime& runtime, std::string_view namespace_,
                                             const OutgoingMessage& m) {
    if (auto ok = check_recipient(namespace_, m.to); !ok) return std::unexpected(std::move(ok.error()));

    // Both records are checked and embedded first, then written in one unit:
    // a send stores both of them or neither.
    auto outbound = prepare_message(runtime, namespace_, m,
                                    message_properties(m, "outbound", m.thread_id ? json(*m.thread_id) : json()));
    if (!outbound) return std::unexpected(std::move(outbound.error()));
    // Preparing the note has already fixed its id, which lets the inbound properties refer to the
    // outbound record before either is written.
    const std::string outbound_id = format_uuid(outbound->note.id);
    const std::string thread = m.thread_id ? *m.thread_id : outbound_id;
    json inbound_props = message_properties(m, "inbound", json(thread));
    inbound_props["outbound_ref"] = outbound_id;
    auto inbound = prepare_message(runtime, namespace_, m, std::move(inbound_props));
    if (!inbound) return std::unexpected(std::move(inbound.error()));

    // Writes in here must go through `tx`; using `runtime` would step outside the unit. Returning
    // an error drops whatever the unit has written so far.
    return runtime.write_unit([&](const Runtime& tx) -> std::expected<Note, RuntimeError> {
        auto written = write_prepared_note(tx, namespace_, *outbound);
        if (!written) return std::unexpected(std::move(written.error()));
        // Without a given thread the message starts one named after its outbound id. That id was
        // unknown when the outbound properties were built, so the stored null is replaced here.
        // With a given thread there is nothing to patch, and `updated_at` stays as written.
        if (!m.thread_id) {
            auto store = tx.note_store(namespace_);
            if (!store)
                return std::unexpected(RuntimeError::internal(
                    fmt::format("dual_write: get outbound store: {}", store.error().to_string())));
            Note patched = *written;
            json props = patched.properties && patched.properties->is_object() ? *patched.properties : json::object();
            props["thread_id"] = thread;
            patched.properties = std::move(props);
            patched.updated_at = now_micros();
            if (auto stored = (*store)->upsert_note(patched); !stored)
                return std::unexpected(RuntimeError::internal(
                    fmt::format("dual_write: patch outbound thread_id: {}", stored.error().to_string())));
            *written = std::move(patched);
        }
        if (auto copy = write_prepared_note(tx, namespace_, *inbound); !copy)
            return std::unexpected(std::move(copy.error()));
        return written;
    });
}

std::optional<Uuid> parse_identifier_text(std::string_view text) {
    auto id = parse_uuid_any_form(text);
    if (!id) return std::nullopt;
    return *id;
}

// A full UUID in any accepted form is returned without a lookup, so success does not prove that
// the record exists. A prefix is searched among records of more kinds than messages, and callers
// must still check what they got.
std::expected<Uuid, RuntimeError> resolve_record_prefix(const Runtime& runtime, std::string_view namespace_,
                                                        std::string_view text, std::string_view label) {
    if (auto id = parse_identifier_text(text)) return *id;
    if (!is_hex_prefix(text))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("{}: invalid id {}; expected full UUID or 8-char hex prefix", label, text)));

    auto found = find_record_by_prefix(runtime, namespace_, text, text);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(
            RuntimeError::invalid_input(fmt::format("{}: no record matches prefix: {}", label, text)));
    return **found;
}

// The kind is always given as the message kind, whatever the note holds, so callers should pass
// only message notes.
json message_view(const Note& note) {
    json view = json::object();
    view["content"] = note.content;
    view["created_at"] = format_timestamp_rfc3339(note.created_at);
    view["full_id"] = format_uuid(note.id);
    view["id"] = short_id(note.id);
    view["kind"] = kMessageKind;
    view["namespace"] = note.namespace_;
    view["properties"] = note.properties.value_or(json());
    view["updated_at"] = format_timestamp_rfc3339(note.updated_at);
    return view;
}

namespace {

// A view without a usable `created_at` gets an empty key and so sorts first. The returned text
// points into `value`, which must outlive it.
std::string_view sort_key(const json& value) {
    if (!value.is_object()) return {};
    auto it = value.find("created_at");
    if (it == value.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

}  // namespace

// Byte order equals time order because the view's times are UTC texts of one fixed layout with six
// fraction digits.
bool created_at_less(const json& a, const json& b) {
    // string_view compares bytes as unsigned char through char_traits<char>.
    return sort_key(a) < sort_key(b);
}

std::string send_time_text() {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now()).time_since_epoch();
    // Rounding down, not toward zero, keeps the remainder in 0 to 999,999,999, as the unsigned
    // cast needs. A time of -0.25 s gives -1 second and 750,000,000 ns.
    const auto secs = floor<seconds>(now);
    return format_rfc3339(secs.count(), static_cast<std::uint32_t>((now - secs).count()), "+00:00");
}

}  // namespace vantu::comm
