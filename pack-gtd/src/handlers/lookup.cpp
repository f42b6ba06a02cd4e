/*
 * Turns the text a caller gives into a task identifier, and in get_task_note into the live note
 * behind it. resolve_task_id only settles which identifier is meant, so its result may name no
 * record or one that is not a task. get_task_note adds the checks of namespace, kind and deletion.
 */
#include "vantu/pack_gtd/task_lookup.hpp"

#include <fmt/format.h>

#include "vantu/pack_gtd/task_model.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

std::expected<Uuid, RuntimeError> resolve_task_id(const Runtime& runtime, std::string_view ns, std::string_view text) {
    // Tried before the prefix test because 32 digits without hyphens are also a run of hexadecimal
    // digits.
    if (auto id = kg::parse_uuid_any(text)) return *id;
    if (!is_hex_prefix(text))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("invalid UUID (expected full UUID or 8+ hex prefix): {}", quoted_text(text))));
    // The graph pack's lookup searches entities, notes, events and edges of
    // the namespace for a hexadecimal prefix; its only refusal of its own is
    // the one for a prefix that matches nothing.
    auto id = kg::resolve_record_id(runtime, ns, text);
    // Only this kind is reworded to show the caller's text; errors of other kinds go on unchanged.
    if (!id && id.error().kind() == RuntimeError::Kind::InvalidInput)
        return std::unexpected(
            RuntimeError::invalid_input(fmt::format("no record matches prefix: {}", quoted_text(text))));
    return id;
}

std::expected<TaskNote, RuntimeError> get_task_note(const Runtime& runtime, std::string_view ns,
                                                    std::string_view text) {
    auto id = resolve_task_id(runtime, ns, text);
    if (!id) return std::unexpected(id.error());
    auto store = runtime.note_store(ns);
    if (!store) return std::unexpected(store.error());
    auto note = (*store)->get_note(*id);
    if (!note) return std::unexpected(RuntimeError::internal("get_note: " + note.error().to_string()));
    // A note of another namespace gets the same answer as a missing one, so the caller can't tell
    // that it exists.
    if (!*note || (*note)->namespace_ != ns) return std::unexpected(RuntimeError::not_found(std::string(text)));
    if ((*note)->kind != "task")
        return std::unexpected(
            RuntimeError::invalid_input(fmt::format("expected kind=\"task\", got {}", quoted_text((*note)->kind))));
    // Tested after the kind, so a deleted note that is no task is reported for its kind.
    if ((*note)->deleted_at) return std::unexpected(RuntimeError::not_found(fmt::format("deleted: {}", text)));
    // The note is moved first, so the status has to be read from `out.note` and no longer from
    // `note`.
    TaskNote out{std::move(**note), {}};
    out.status = stored_task_status(out.note.properties);
    return out;
}

}  // namespace vantu::gtd
