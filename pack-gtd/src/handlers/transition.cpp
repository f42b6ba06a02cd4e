/*
 * Moves a task from one GTD status to another and records the move. handle_transition parses the
 * request, checks the target against the lifecycle and builds the new property object; move_task
 * then writes the status and the audit row inside one write unit. The write is conditional on the
 * status read earlier, so a task that changed in between is reported instead of overwritten.
 * TaskHook also uses check_move and the two audit functions, which puts plain note updates under
 * the same lifecycle and audit table.
 */
#include <fmt/format.h>

#include "params.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_gtd/gtd_pack.hpp"
#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/pack_gtd/task_lookup.hpp"
#include "vantu/pack_gtd/task_model.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

namespace {

using nlohmann::json;

constexpr std::string_view kTransitionLogTarget = "vantu_pack_gtd::handlers";

// Text for the error in check_move only; the decision comes from allowed_targets. It repeats the
// pairs of kTransitions in gtd_pack.cpp by hand and has to change with them, or the message
// contradicts the rule.
constexpr std::string_view kLifecycleSummary =
    "inbox -> next | waiting | someday | active | done | cancelled; next -> active | waiting | someday | done | "
    "cancelled; active -> next | waiting | done | cancelled; waiting -> next | active | done | cancelled; someday -> "
    "next | active | done | cancelled; done/cancelled -> terminal";

// The separator depends on out already holding text, so "next" and "done" give "next, done" with
// no leading comma. An empty list gives an empty string, which is why check_move puts "(none)" in
// its place.
std::string join(const std::vector<std::string_view>& items) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

// Callers compare current and target first, because kTransitions pairs no status with itself and
// an unchanged status is not a move.
std::expected<void, RuntimeError> check_move(std::string_view current, std::string_view target) {
    const auto allowed = allowed_targets(current);
    if (std::find(allowed.begin(), allowed.end(), target) != allowed.end()) return {};
    return std::unexpected(RuntimeError::invalid_input(
        fmt::format("cannot transition from {} to {}; allowed from {}: {}. Full lifecycle: {}", quoted_text(current),
                    quoted_text(target), quoted_text(current), allowed.empty() ? std::string("(none)") : join(allowed),
                    kLifecycleSummary)));
}

// Compare and write happen in one store call, so no gap opens between checking the status and
// replacing the properties. The result is a row count: 0 means the row did not hold the expected
// status, which is not an error here but is interpreted by move_task. The lifecycle is not checked
// at this level.
std::expected<std::uint64_t, RuntimeError> atomic_transition(const Runtime& runtime, std::string_view ns,
                                                             const Uuid& id, std::string_view expected,
                                                             std::int64_t updated_at, const json& properties) {
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8; catching it here keeps the failure in
        // the std::expected channel like the others.
        text = properties.dump();
    } catch (const json::exception& e) {
        return std::unexpected(RuntimeError::internal(fmt::format("serialize props: {}", e.what())));
    }
    auto notes = runtime.note_store(ns);
    if (!notes) return std::unexpected(RuntimeError::internal("note store: " + notes.error().to_string()));
    auto rows = (*notes)->replace_properties_if(id, "status", expected, std::move(text), updated_at, "inbox");
    if (!rows) return std::unexpected(RuntimeError::internal("atomic transition update: " + rows.error().to_string()));
    return *rows;
}

// Returns nothing by design of its callers: a failure is logged, and if the table really is absent
// the INSERT that follows reports it as an error.
void ensure_lifecycle_audit_schema(const Runtime& runtime) {
    auto writer = runtime.sql_access()->writer();
    if (!writer) {
        log_warn(kTransitionLogTarget, "gtd: failed to acquire SQL writer for audit schema (non-fatal)");
        return;
    }
    // A failed statement does not stop the loop. The statements use IF NOT EXISTS, so running them
    // before every audit write changes nothing once the table and index exist.
    for (auto stmt : audit_schema_statements()) {
        auto ok = (*writer)->execute_script(std::string(stmt));
        if (!ok)
            log_warn(kTransitionLogTarget, "gtd: failed to apply lifecycle_audit schema stmt (non-fatal)",
                     {{"error", ok.error().to_string()}, {"stmt", stmt}});
    }
}

std::expected<void, RuntimeError> write_lifecycle_audit(const Runtime& runtime, const Uuid& id,
                                                        const std::optional<std::string>& note, std::string_view from,
                                                        std::string_view to, std::string_view ns) {
    // The audit time is taken here, so it can be slightly later than the updated_at stored on the
    // note.
    const std::int64_t at = now_micros();
    auto writer = runtime.sql_access()->writer();
    if (!writer) return std::unexpected(RuntimeError::internal("sql writer: " + writer.error().to_string()));
    // Values bind by position, and the column order differs from this function's parameter order:
    // note comes after both states. An absent note is stored as NULL, not as an empty string.
    auto ok = (*writer)->execute(SqlStatement{
        "INSERT INTO gtd_lifecycle_audit (note_id, from_state, to_state, note, at, namespace) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)",
        {SqlValue::text(format_uuid(id)), SqlValue::text(std::string(from)), SqlValue::text(std::string(to)),
         SqlValue::text_or_null(note), SqlValue::integer(at), SqlValue::text(std::string(ns))},
        std::string("gtd_audit")});
    if (!ok) return std::unexpected(RuntimeError::internal("lifecycle audit write: " + ok.error().to_string()));
    return {};
}

// The caller must already have validated the step from `from` to `to`, and properties must already
// carry the new status, since neither is checked here. verb only labels the conflict error.
std::expected<void, RuntimeError> move_task(const Runtime& runtime, std::string_view ns, std::string_view id_text,
                                            const Uuid& id, std::string_view from, std::string_view to,
                                            std::int64_t updated_at, const json& properties,
                                            const std::optional<std::string>& note, std::string_view verb) {
    // The status move and its audit row commit together or not at all.
    auto moved = runtime.write_unit([&](const Runtime& tx) -> std::expected<bool, RuntimeError> {
        auto rows = atomic_transition(tx, ns, id, from, updated_at, properties);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // No row matched, so there is no move to audit; the reason is worked out after the unit
        // ends.
        if (*rows == 0) return false;
        // Has to precede the audit INSERT, which needs the table.
        ensure_lifecycle_audit_schema(tx);
        if (auto audited = write_lifecycle_audit(tx, id, note, from, to, ns); !audited)
            return std::unexpected(std::move(audited.error()));
        return true;
    });
    if (!moved) return std::unexpected(std::move(moved.error()));
    // The task is read again to explain the conflict. If inbox was expected but another call moved
    // the task to next, the caller is told to retry; if that call finished the task, the terminal
    // error is returned, as a retry could not succeed.
    if (!*moved) {
        auto again = get_task_note(runtime, ns, id_text);
        if (!again) return std::unexpected(again.error());
        if (is_terminal_status(again->status)) return std::unexpected(terminal_state_error(id, again->status));
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("{}: task {} changed from expected state {} to {}; retry with fresh state", verb, short_id(id),
                        quoted_text(from), quoted_text(again->status))));
    }
    return {};
}

std::expected<json, RuntimeError> handle_transition(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kTransitionParams, params);
    if (!p) return std::unexpected(p.error());
    // These dereferences rely on read_params having refused a request without an id or a status;
    // only the note at position 2 may be absent.
    const std::string id_text = *p->text(0);
    const std::string requested = *p->text(1);
    const std::optional<std::string> note_text = p->text(2);

    // Aliases are resolved before any comparison, so "finished" is handled as "done". The error
    // keeps the caller's own spelling.
    const std::string target = normalize_task_status(requested);
    if (!is_valid_task_status(target)) return std::unexpected(invalid_status_error(requested, true));
    auto task = get_task_note(runtime, ns, id_text);
    if (!task) return std::unexpected(task.error());
    const std::string current = task->status;
    Note& note = task->note;
    // Tested before the terminal check, so repeating "done" on a done task gets a normal reply
    // with transitioned false. Nothing is written and no audit row appears.
    if (current == target) {
        json out = json::object();
        out["from"] = current;
        out["full_id"] = format_uuid(note.id);
        out["id"] = short_id(note.id);
        out["note"] = "already in target status";
        out["to"] = target;
        out["transitioned"] = false;
        return out;
    }
    if (is_terminal_status(current)) return std::unexpected(terminal_state_error(note.id, current));
    if (auto allowed = check_move(current, target); !allowed) return std::unexpected(allowed.error());

    // Properties that are none or no object read as "inbox" and become an
    // object holding the move.
    json props = note.properties && note.properties->is_object() ? *note.properties : json::object();
    props["status"] = target;
    if (note_text) props["transition_note"] = *note_text;
    // A move to done sets the time here, replacing any completed_at already in the properties.
    if (target == "done") props["completed_at"] = completion_time_text();
    // The in-memory note is brought up to date as well, because the reply is built from it and not
    // from a second read.
    note.properties = props;
    note.updated_at = now_micros();
    auto moved =
        move_task(runtime, ns, id_text, note.id, current, target, note.updated_at, props, note_text, "transition");
    if (!moved) return std::unexpected(moved.error());

    const json view = task_json(note);
    // Reading an absent key through operator[] on a const json object is undefined behaviour, so
    // the key is tested first and an absent one becomes null.
    auto member = [&view](const char* key) { return view.contains(key) ? view[key] : json(); };
    json out = json::object();
    out["assignee"] = member("assignee");
    out["due"] = member("due");
    out["from"] = current;
    out["full_id"] = member("full_id");
    out["id"] = member("id");
    out["is_terminal"] = is_terminal_status(target);
    out["priority"] = member("priority");
    out["title"] = member("title");
    out["to"] = target;
    out["transitioned"] = true;
    return out;
}

}  // namespace vantu::gtd
