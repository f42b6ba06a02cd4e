/*
 * Cancels one scheduled event and renders such events as JSON for the answers of the verbs. An id
 * given as a full UUID or a hexadecimal prefix is first turned into a Uuid, then the stored note
 * is checked, and only then is a conditional write made to its row. The check gives a precise
 * refusal, while the condition on the write covers changes made after the check. When the write is
 * refused, the same check runs again to explain why.
 */
#include <fmt/format.h>

#include "vantu/db/sql.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_schedule/handlers.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::schedule {

namespace {

// Stored identifiers are hyphenated (8-4-4-4-12); a prefix of more than
// eight digits gets its hyphens so that it can match them.
std::string hyphenated(std::string_view digits) {
    // A hyphen goes in just before the next digit, so a prefix that ends on a group boundary gets
    // none at its end: "0123456789" becomes "01234567-89", while "01234567" stays as it is.
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += digits[i];
    }
    return out;
}

// The one record of the namespace whose identifier starts with `prefix`.
std::expected<Uuid, RuntimeError> resolve_prefix(const Runtime& runtime, std::string_view namespace_,
                                                 std::string_view prefix) {
    // Both spellings are passed on, the digits as given and the hyphenated form. No kind is
    // passed, so the match may be something other than an event; check_cancellable refuses that
    // later.
    auto found = find_record_by_prefix(runtime, namespace_, prefix, hyphenated(prefix));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(
            RuntimeError::invalid_input(fmt::format("cancel: no record matches prefix: {}", quoted_text(prefix))));
    return **found;
}

// The full form is tried first and returned without a lookup, so whether such a note exists is
// left to check_cancellable. A prefix already fails here when nothing matches it.
std::expected<Uuid, RuntimeError> resolve_event_id(const Runtime& runtime, std::string_view namespace_,
                                                   std::string_view id) {
    if (auto full = parse_uuid_any_form(id)) return *full;
    if (!is_hex_prefix(id))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("cancel: invalid id {}; expected full UUID or 8-char hex prefix", quoted_text(id))));
    return resolve_prefix(runtime, namespace_, id);
}

std::string_view json_type_name(const nlohmann::json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "bool";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "array";
    return "object";
}

// UTC with "+00:00" and a fraction of 3, 6 or 9 digits only when there is one.
std::string cancellation_text(SystemTime time) {
    // instant_of rounds down to whole seconds, so the fraction handed on is not negative even for
    // a time before the epoch.
    const UtcInstant at = instant_of(time);
    return format_rfc3339(at.seconds, at.nanos, "+00:00");
}

// The live scheduled event `id` of the namespace, refused when it cannot be
// cancelled: missing, of another kind, malformed properties, already
// cancelled.
std::expected<void, RuntimeError> check_cancellable(NoteStore& store, std::string_view namespace_, const Uuid& id) {
    const std::string uuid = format_uuid(id);
    auto got = store.get_note(id);
    if (!got)
        return std::unexpected(RuntimeError::internal(fmt::format("cancel: get_note: {}", got.error().to_string())));
    // A note of another namespace gets the same answer as a missing one, so the caller does not
    // learn that the id exists elsewhere.
    if (!*got || (*got)->namespace_ != namespace_)
        return std::unexpected(RuntimeError::not_found(fmt::format("cancel: event {} not found", uuid)));
    const Note& note = **got;
    if (note.kind != kScheduledEventKind)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("cancel: note {} is kind {}, expected \"scheduled_event\"", uuid, quoted_text(note.kind))));
    // Absent properties count as an empty object and pass. A stored value of another type, such as
    // an array, is refused because the write sets named members.
    const nlohmann::json properties = note.properties.value_or(nlohmann::json::object());
    if (!properties.is_object())
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("cancel: event {} has malformed properties (expected JSON object, got {}); cannot mutate", uuid,
                        json_type_name(properties))));
    // Just the text "cancelled" is refused here; a missing status, a different text or a value
    // that is not a string passes.
    if (auto status = properties.find("status"); status != properties.end() && *status == "cancelled")
        return std::unexpected(RuntimeError::invalid_input(fmt::format("cancel: event {} is already cancelled", uuid)));
    return {};
}

}  // namespace

std::expected<nlohmann::json, RuntimeError> handle_cancel(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& args, const Clock& clock) {
    auto params = read_cancel_params(args);
    if (!params) return std::unexpected(RuntimeError::invalid_input(fmt::format("bad params: {}", params.error())));
    auto id = resolve_event_id(runtime, namespace_, params->id);
    if (!id) return std::unexpected(id.error());
    const std::string uuid = format_uuid(*id);

    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(store.error());
    if (auto ok = check_cancellable(**store, namespace_, *id); !ok) return std::unexpected(ok.error());

    // Only the two members change, in the stored row itself: what another
    // call wrote meanwhile stays, and a note deleted or cancelled meanwhile
    // is not written.
    const std::string cancelled_at = cancellation_text(clock());
    // Whole microseconds since the epoch, rounded down.
    const std::int64_t updated_at = std::chrono::floor<std::chrono::microseconds>(clock()).time_since_epoch().count();
    auto written = (*store)->set_properties_if(*id, namespace_,
                                               nlohmann::json{{"cancelled_at", cancelled_at}, {"status", "cancelled"}},
                                               updated_at, std::pair<std::string, std::string>{"status", "cancelled"});
    if (!written)
        return std::unexpected(
            RuntimeError::internal(fmt::format("cancel: upsert_note: {}", written.error().to_string())));
    if (!*written) {
        // Changed between the check and the write: report what it is now.
        if (auto ok = check_cancellable(**store, namespace_, *id); !ok) return std::unexpected(ok.error());
        // The write was not made, yet the second check finds the event cancellable, so no specific
        // refusal fits and the caller is told to retry.
        return std::unexpected(RuntimeError::internal(fmt::format("cancel: event {} changed meanwhile; retry", uuid)));
    }
    // The properties are those the write returned, so they may differ from the ones
    // check_cancellable saw.
    return nlohmann::json{
        {"cancelled_at", cancelled_at}, {"full_id", uuid},       {"id", short_id(*id)},
        {"properties", **written},      {"status", "cancelled"},
    };
}

// The kind comes from the constant and not from the note, so callers must pass scheduled events
// only, as the agenda does by filtering on kind. Absent properties appear as null, which keeps the
// set of members the same for each event.
nlohmann::json scheduled_event_json(const Note& note) {
    return nlohmann::json{
        {"content", note.content},
        {"created_at", format_timestamp_rfc3339(note.created_at)},
        {"full_id", format_uuid(note.id)},
        {"id", short_id(note.id)},
        {"kind", kScheduledEventKind},
        {"namespace", note.namespace_},
        {"properties", note.properties ? *note.properties : nlohmann::json(nullptr)},
        {"updated_at", format_timestamp_rfc3339(note.updated_at)},
    };
}

}  // namespace vantu::schedule
