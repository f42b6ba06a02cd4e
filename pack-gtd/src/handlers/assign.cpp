/*
 * Creates a task note from the caller's parameters. The handler works in two stages: it first
 * checks and resolves the input, where the first failure ends the call, and only then writes the
 * note and one depends_on edge per dependency. Identifiers are resolved against the request's
 * namespace. Once the note is stored the call succeeds even if an edge fails, because the
 * dependencies are also kept in the note's properties.
 */
#include <fmt/format.h>

#include <variant>

#include "params.hpp"
#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/pack_gtd/task_lookup.hpp"
#include "vantu/pack_gtd/task_model.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

namespace {

using nlohmann::json;

constexpr std::string_view kAssignLogTarget = "vantu_pack_gtd::handlers";

// These values index the record read with kAssignParams, so their order must match kAssignFields
// in params.cpp. A field inserted in only one of the two places would shift the later ones onto a
// neighbour's value.
enum AssignSlot : std::size_t {
    kAssignTitle,
    kAssignDescription,
    kAssignAssignee,
    kAssignPriority,
    kAssignStatus,
    kAssignDue,
    kAssignStart,
    kAssignEnd,
    kAssignDependsOn,
    kAssignContext,
    kAssignTags
};

// The entity the task concerns: a full identifier of a live entity.
std::expected<Uuid, RuntimeError> check_context_entity(const Runtime& runtime, std::string_view ns,
                                                       std::string_view text) {
    // The text must parse as a whole UUID; the short prefixes that depends_on entries allow are
    // refused here.
    auto id = kg::parse_uuid_any(text);
    if (!id)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("context_entity_id must be a full UUID; got {}", quoted_text(text))));
    auto found = resolve_substrate(runtime, ns, *id);
    if (!found) return std::unexpected(found.error());
    const std::string shown = format_uuid(*id);
    if (std::holds_alternative<std::monostate>(*found))
        return std::unexpected(
            RuntimeError::not_found(fmt::format("context_entity_id {} not found in namespace", shown)));
    if (const Note* note = std::get_if<Note>(&*found))
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "context_entity_id {} must reference a KG entity; got note kind {}", shown, quoted_text(note->kind))));
    if (std::holds_alternative<Event>(*found))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("context_entity_id {} must reference a KG entity; got event", shown)));
    // Absent records, notes and events have been refused above, so what remains is taken as an
    // entity.
    return *id;
}

}  // namespace

std::expected<json, RuntimeError> handle_assign(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kAssignParams, params);
    if (!p) return std::unexpected(p.error());
    // Dereferenced without a test because kAssignFields marks the title as required.
    const std::string title = *p->text(kAssignTitle);
    if (auto ok = check_title(title); !ok) return std::unexpected(ok.error());
    auto status = check_new_status(p->text(kAssignStatus).value_or("inbox"));
    if (!status) return std::unexpected(status.error());
    const auto priority = p->text(kAssignPriority);
    if (priority) {
        if (auto ok = check_priority(*priority); !ok) return std::unexpected(ok.error());
    }
    const double salience = priority ? priority_salience(*priority) : 0.5;

    // Every entry is resolved before any target is looked up, so a malformed last entry is
    // reported ahead of a missing first one.
    std::vector<Uuid> deps;
    for (const auto& entry : p->texts(kAssignDependsOn).value_or(std::vector<std::string>{})) {
        auto id = resolve_task_id(runtime, ns, entry);
        if (!id) return std::unexpected(id.error());
        deps.push_back(*id);
    }
    // A full UUID passes resolve_task_id without a query, so this check is what proves that it
    // names a task of the namespace.
    for (const auto& id : deps) {
        if (auto ok = check_dependency_target(runtime, ns, id); !ok) return std::unexpected(ok.error());
    }
    std::optional<Uuid> context;
    if (auto text = p->text(kAssignContext)) {
        auto id = check_context_entity(runtime, ns, *text);
        if (!id) return std::unexpected(id.error());
        context = *id;
    }

    json props = json::object();
    props["status"] = *status;
    // Stored in lower case, so "P1" becomes "p1". The default "p2" agrees with the default
    // salience of 0.5.
    props["priority"] = priority ? ascii_lower(*priority) : std::string("p2");
    const auto description = p->text(kAssignDescription);
    if (description) props["description"] = *description;
    if (auto v = p->text(kAssignAssignee)) props["assignee"] = *v;
    if (auto v = p->text(kAssignDue)) {
        auto due = parse_due(*v);
        if (!due) return std::unexpected(due.error());
        props["due"] = *due;
    }
    if (auto v = p->text(kAssignStart)) props["start"] = *v;
    if (auto v = p->text(kAssignEnd)) props["end"] = *v;
    // The list holds full identifiers even where the caller gave prefixes, since gtd.next parses
    // the elements as full UUIDs. No member is written for an empty list.
    if (!deps.empty()) {
        json list = json::array();
        for (const auto& id : deps) list.push_back(format_uuid(id));
        props["depends_on"] = std::move(list);
    }
    if (context) props["context_entity_id"] = format_uuid(*context);
    if (auto v = p->texts(kAssignTags)) props["tags"] = *v;

    // The context entity is recorded twice: as a property for the JSON view and as an annotation
    // target of the note.
    std::vector<Uuid> annotates;
    if (context) annotates.push_back(*context);
    auto note = create_note(runtime, ns, "task", title, description.value_or(title), salience, std::move(props),
                            std::move(annotates));
    if (!note) return std::unexpected(note.error());

    // Edges need the identifier of the stored note, so they come last. A failed edge does not lift
    // the blocking in gtd.next, which reads the property list and not the edges.
    for (const auto& dep : deps) {
        auto edge = upsert_edge(runtime, ns, note->id, dep, EdgeRelation::DependsOn, 1.0, std::nullopt);
        if (!edge)
            log_warn(kAssignLogTarget, "assign: depends_on edge failed after task write (non-fatal, best-effort)",
                     {{"from", format_uuid(note->id)}, {"to", format_uuid(dep)}, {"error", edge.error().to_string()}});
    }
    return task_json(*note);
}

}  // namespace vantu::gtd
