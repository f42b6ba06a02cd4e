/*
 * Describes the gtd pack to the runtime: its verbs, the task note kind with its lifecycle, the
 * permitted dependency edge and the tables it needs. Nearly all of it is constant data with static
 * storage, handed out as spans and references that stay valid for the whole run. A verb call goes
 * through the function pointer in its kVerbTable row to gtd_bound_verb, which unpacks the call for
 * the handler. kSchema is used twice, in the schema plan and before audit writes.
 */
#include "vantu/pack_gtd/gtd_pack.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "vantu/db/note_store.hpp"
#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/pack_gtd/task_hook.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

namespace {

using C = VerbCategory;
using V = Visibility;

// Runs one of the handlers that take the runtime, the namespace and the arguments.
template <VerbResult (*Handle)(const Runtime&, std::string_view, const nlohmann::json&)>
VerbResult gtd_bound_verb(const Pack&, VerbCall call) {
    // The handler is a template argument, so each instantiation is an ordinary function whose
    // address fits the constexpr table. The namespace comes from the dispatch context, not from
    // the request's parameters.
    return Handle(call.runtime, call.ctx.namespace_, call.params);
}

// The closing flag marks a required parameter. Defaults named in these texts are descriptions
// only; changing one here does not change what a handler does.
constexpr ParamDef kAssignArgs[] = {
    {"title", "string", "Task title.", true},
    {"status", "string",
     "Initial status: inbox | next | waiting | someday | active (default inbox). Canonical values also accepted as "
     "aliases: todo=inbox, in_progress=active, blocked=waiting, later=someday, finished=done.",
     false},
    {"priority", "string", "Priority: p0 | p1 | p2 | p3 (default p2).", false},
    {"assignee", "string", "Assignee identifier.", false},
    {"due", "string", "Due date (ISO-8601).", false},
    {"depends_on", "array of uuid", "UUIDs of blocking tasks.", false},
    {"context_entity_id", "uuid", "Full UUID of the KG entity this task concerns.", false},
    {"tags", "array of string", "Tag list.", false},
};
constexpr ParamDef kNextArgs[] = {
    {"limit", "integer", "Maximum tasks to return (default 10).", false},
    {"assignee", "string", "Filter to this assignee.", false},
};
constexpr ParamDef kCompleteArgs[] = {
    {"id", "uuid", "UUID of the task to complete.", true},
    {"result", "string", "Optional result or completion note.", false},
    {"status", "string", "Terminal status: \"done\" (default) or \"cancelled\".", false},
};
constexpr ParamDef kTasksArgs[] = {
    {"status", "string",
     "Filter by status: inbox | next | waiting | someday | active | done | cancelled. Aliases also accepted: "
     "todo=inbox, in_progress=active, blocked=waiting, later=someday, finished=done.",
     false},
    {"assignee", "string", "Filter by assignee.", false},
    {"priority", "string", "Filter by priority: p0 | p1 | p2 | p3.", false},
    {"limit", "integer", "Maximum results (default 20).", false},
    {"offset", "integer", "Pagination offset (default 0).", false},
};
// handle_transition reads id, status and note by position from kTransitionParams, a separate
// table, so the two have to agree.
constexpr ParamDef kTransitionArgs[] = {
    {"id", "uuid", "UUID of the task to transition.", true},
    {"status", "string",
     "Target status: inbox | next | waiting | someday | active | done | cancelled. Aliases also accepted: todo=inbox, "
     "in_progress=active, blocked=waiting, later=someday, finished=done.",
     true},
    {"note", "string", "Optional note to attach to the transition.", false},
};

// Rows refer to the parameter arrays above without owning them, which works because those arrays
// are static. gtd.complete and gtd.transition are both declarations, as they change a task's
// state, while the two listing verbs are assertive.
constexpr VerbDef kVerbTable[] = {
    {"gtd.assign", "Create a GTD task (note with kind=task)", kAssignArgs, C::Directive, V::Public,
     &gtd_bound_verb<handle_assign>},
    {"gtd.next", "List actionable tasks (status=next or active) by priority", kNextArgs, C::Assertive, V::Public,
     &gtd_bound_verb<handle_next>},
    {"gtd.complete", "Mark a task done (or cancelled) with an optional result note", kCompleteArgs, C::Declaration,
     V::Public, &gtd_bound_verb<handle_complete>},
    {"gtd.tasks", "List tasks filtered by status, assignee, priority", kTasksArgs, C::Assertive, V::Public,
     &gtd_bound_verb<handle_tasks>},
    {"gtd.transition", "Explicit GTD status transition with lifecycle validation", kTransitionArgs, C::Declaration,
     V::Public, &gtd_bound_verb<handle_transition>},
};

constexpr std::string_view kNoteKinds[] = {"task"};
// Shared by the factory and the pack, so both report the same dependency on kg.
constexpr std::string_view kRequires[] = {"kg"};

constexpr std::string_view kTaskAliases[] = {"todo", "issue"};
constexpr std::string_view kTerminal[] = {"done", "cancelled"};
// The permitted moves as from/to pairs. No pair starts at done or cancelled, which makes them
// final, and none leads back to inbox. Someday can be entered from inbox or next but not from
// active or waiting, and a someday task has to pass through next or active before it can wait. The
// summary text in transition.cpp spells out the same pairs.
constexpr std::pair<std::string_view, std::string_view> kTransitions[] = {
    {"inbox", "next"},     {"inbox", "waiting"},   {"inbox", "someday"},     {"inbox", "active"},
    {"inbox", "done"},     {"inbox", "cancelled"}, {"next", "active"},       {"next", "waiting"},
    {"next", "someday"},   {"next", "done"},       {"next", "cancelled"},    {"active", "next"},
    {"active", "waiting"}, {"active", "done"},     {"active", "cancelled"},  {"waiting", "next"},
    {"waiting", "active"}, {"waiting", "done"},    {"waiting", "cancelled"}, {"someday", "next"},
    {"someday", "active"}, {"someday", "done"},    {"someday", "cancelled"},
};
// "inbox" is the starting state here and also the status TaskHook gives a new task when none is
// named.
constexpr NoteLifecycle kTaskLifecycle{"task", kTaskAliases, "kind_status", "inbox", kTerminal, kTransitions};

// The table comes before the index, which cannot be created without it. IF NOT EXISTS makes
// repeated runs harmless but also leaves an existing table untouched, so a column added here would
// not reach a database that already has the table. The column names must match the INSERT in
// write_lifecycle_audit.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS gtd_lifecycle_audit (note_id    TEXT NOT NULL,from_state TEXT NOT NULL,to_state   TEXT "
    "NOT NULL,note       TEXT,at         INTEGER NOT NULL,namespace  TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_gtd_audit_note ON gtd_lifecycle_audit(note_id, at DESC)",
};

class GtdFactory final : public PackFactory {
public:
    std::string_view name() const override { return "gtd"; }
    std::span<const std::string_view> requires_() const override { return kRequires; }
    // Takes the runtime by value and moves it into the pack, so a caller that needs its own handle
    // passes a clone, as the test fixture does.
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<GtdPack>(std::move(runtime));
    }
};

// Lives at namespace scope because it is handed out and registered by reference.
const GtdFactory kFactory;

}  // namespace

std::span<const VerbDef> gtd_verbs() { return kVerbTable; }

const NoteLifecycle& task_lifecycle() { return kTaskLifecycle; }

std::span<const std::string_view> audit_schema_statements() { return kSchema; }

RuntimeError GtdPack::unhandled(std::string_view verb) const {
    return RuntimeError::invalid_input(fmt::format("gtd pack does not handle verb {}", quoted_text(verb)));
}

std::span<const std::string_view> GtdPack::note_kinds() const { return kNoteKinds; }

std::span<const EdgeRule> GtdPack::edge_rules() const {
    // Static because the returned span only points at the array; a plain local would be gone when
    // the caller reads it. Only task-to-task depends_on edges are declared.
    static const EdgeRule rules[] = {
        EdgeRule{EdgeEndpoint::note("task"), EdgeEndpoint::note("task"), EdgeRelation::DependsOn},
    };
    return rules;
}

std::span<const std::string_view> GtdPack::requires_() const { return kRequires; }

// A span of length one over the single lifecycle object, so no array is needed.
std::span<const NoteLifecycle> GtdPack::lifecycles() const { return {&kTaskLifecycle, 1}; }

std::shared_ptr<const NoteKindHook> GtdPack::hook_for(std::string_view kind) const {
    if (kind == "task") return std::make_shared<TaskHook>();
    return nullptr;
}

SchemaPlan GtdPack::schema_plan() const {
    // The audit table, then the note store's indexes of task listings.
    static const std::vector<std::string_view> statements = [] {
        std::vector<std::string_view> all(std::begin(kSchema), std::end(kSchema));
        for (auto stmt : task_listing_indexes()) all.push_back(stmt);
        return all;
    }();
    return SchemaPlan{"gtd", statements};
}

const PackFactory& gtd_pack_factory() { return kFactory; }

void register_gtd_pack() { register_pack(kFactory); }

}  // namespace vantu::gtd
