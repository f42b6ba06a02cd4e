/*
 * Applies the task rules to notes that are created or updated through the general note operations.
 * validate turns loose top-level arguments into a checked property object, and after_create reads
 * the dependency ids back from that object to build edges. For updates, before_update vets the
 * status change and may edit the patch, while after_update compares the two stored notes and
 * audits a real change. Status checks and audit writes are shared with the gtd.transition handler.
 */
#include "vantu/pack_gtd/task_hook.hpp"

#include <fmt/format.h>

#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/pack_gtd/task_lookup.hpp"
#include "vantu/pack_gtd/task_model.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

namespace {

using nlohmann::json;

constexpr std::string_view kTaskHookLogTarget = "vantu_pack_gtd::hook";

// The string member `key` of the arguments; other JSON types count as absent.
std::optional<std::string> text_arg(const json& args, const char* key) {
    // On a value that is not an object, find returns end(), so such arguments also count as having
    // no member.
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The request's namespace, which the graph's `create` puts into the
// arguments, authorised with the runtime's gate; a missing or invalid one is
// refused.
std::expected<std::string, RuntimeError> authorised_namespace(const Runtime& runtime, const json& args) {
    const json* value = nullptr;
    if (args.is_object()) {
        auto it = args.find("namespace");
        if (it != args.end()) value = &*it;
    }
    // The pointer is still null when args is no object or has no such key, so one test covers both
    // cases and the wrong type.
    if (!value || !value->is_string())
        return std::unexpected(RuntimeError::invalid_input("task: `namespace` must be the request's namespace text"));
    const std::string& ns = value->get_ref<const std::string&>();
    // The syntax is checked before the gate is asked, so a malformed name is reported as bad
    // input. What is returned comes from the authorised context, not from the arguments.
    if (auto parsed = Namespace::parse(ns); !parsed)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("task: invalid namespace {}: {}", quoted_text(ns), parsed.error().to_string())));
    auto ctx = authorize(runtime, ns);
    if (!ctx) return std::unexpected(ctx.error());
    return ctx->namespace_;
}

}  // namespace

// Every refusal happens before args is changed, so a rejected request leaves its arguments as they
// were. On success name, content, salience and properties are overwritten.
std::expected<void, RuntimeError> TaskHook::validate(const Runtime& runtime, json& args) const {
    const json* title_value = nullptr;
    if (args.is_object()) {
        // "name" stands in only when the key "title" is absent. A title that is null or a number
        // is refused even if a usable name is present.
        auto it = args.find("title");
        if (it == args.end()) it = args.find("name");
        if (it != args.end()) title_value = &*it;
    }
    if (!title_value || !title_value->is_string())
        return std::unexpected(RuntimeError::invalid_input("kind=note + note_kind=task requires 'title'"));
    const std::string title = title_value->get<std::string>();
    if (auto ok = check_title(title); !ok) return std::unexpected(ok.error());

    // A status that is not a string counts as absent and becomes "inbox". The value returned by
    // the check is what gets stored, not the caller's text.
    auto status = check_new_status(text_arg(args, "status").value_or("inbox"));
    if (!status) return std::unexpected(status.error());
    const auto priority = text_arg(args, "priority");
    if (priority) {
        if (auto ok = check_priority(*priority); !ok) return std::unexpected(ok.error());
    }
    const double salience = priority ? priority_salience(*priority) : 0.5;

    auto ns = authorised_namespace(runtime, args);
    if (!ns) return std::unexpected(ns.error());
    // One bad entry refuses the whole task, so no task is created with part of its dependencies.
    // Entries are stored as full UUID text, the form after_create parses. A depends_on that is no
    // array is ignored.
    std::vector<std::string> deps;
    if (auto it = args.find("depends_on"); it != args.end() && it->is_array()) {
        for (const auto& element : *it) {
            if (!element.is_string())
                return std::unexpected(RuntimeError::invalid_input("depends_on entries must be strings"));
            auto id = resolve_task_id(runtime, *ns, element.get_ref<const std::string&>());
            if (!id) return std::unexpected(id.error());
            if (auto ok = check_dependency_target(runtime, *ns, *id); !ok) return std::unexpected(ok.error());
            deps.push_back(format_uuid(*id));
        }
    }

    // The caller's property object is the base and top-level arguments win over it. Status and
    // priority are written even when not given at top level: properties with status "next" and no
    // status argument are stored as "inbox", and the priority likewise becomes "p2".
    json props = json::object();
    if (auto it = args.find("properties"); it != args.end() && it->is_object()) props = *it;
    props["status"] = *status;
    const auto description = text_arg(args, "description");
    if (description) props["description"] = *description;
    if (auto v = text_arg(args, "assignee")) props["assignee"] = *v;
    props["priority"] = priority ? ascii_lower(*priority) : std::string("p2");
    // The parsed due value is stored and a bad one refuses the task, whereas start and end are
    // kept as the text given.
    if (auto v = text_arg(args, "due")) {
        auto due = parse_due(*v);
        if (!due) return std::unexpected(due.error());
        props["due"] = *due;
    }
    if (auto v = text_arg(args, "start")) props["start"] = *v;
    if (auto v = text_arg(args, "end")) props["end"] = *v;
    // An empty list writes nothing, so a depends_on inside the caller's own properties stays as it
    // was. after_create therefore has to cope with entries that are not UUIDs.
    if (!deps.empty()) props["depends_on"] = deps;
    if (auto it = args.find("tags"); it != args.end()) props["tags"] = *it;

    // From here on nothing can be refused. The title doubles as content when there is no
    // description.
    args["name"] = title;
    args["content"] = description.value_or(title);
    args["salience"] = salience;
    args["properties"] = std::move(props);
    return {};
}

// The task row exists by now, so a bad entry or a failed edge is logged and the loop goes on; only
// a refused namespace is returned as an error.
std::expected<void, RuntimeError> TaskHook::after_create(const Runtime& runtime, const Uuid& id,
                                                         const json& args) const {
    if (!args.is_object()) return {};
    auto props = args.find("properties");
    if (props == args.end() || !props->is_object()) return {};
    auto deps = props->find("depends_on");
    if (deps == props->end() || !deps->is_array()) return {};
    auto ns = authorised_namespace(runtime, args);
    if (!ns) return std::unexpected(ns.error());
    for (const auto& element : *deps) {
        if (!element.is_string()) continue;
        const std::string& text = element.get_ref<const std::string&>();
        auto target = kg::parse_uuid_any(text);
        if (!target) {
            log_warn(kTaskHookLogTarget, "task depends_on entry is not a UUID", {{"target", text}});
            continue;
        }
        // The edge runs from the new task to the task it waits for, matching the task-to-task rule
        // in GtdPack::edge_rules.
        auto edge = upsert_edge(runtime, *ns, id, *target, EdgeRelation::DependsOn, 1.0, std::nullopt);
        if (!edge)
            log_warn(kTaskHookLogTarget, "failed to create depends_on edge",
                     {{"from", format_uuid(id)}, {"to", format_uuid(*target)}, {"error", edge.error().to_string()}});
    }
    return {};
}

namespace {

// The status a task would have with `properties`, as the task verbs read it.
std::string status_after_patch(const Note& stored, const std::optional<json>& patch) {
    // The status is read from the merged map instead of the patch, so a patch that only sets a due
    // date yields the stored status and counts as no move.
    auto merged = merge_property_maps(stored.properties, patch, MergeStrategy::PreferFrom).first;
    return stored_task_status(merged);
}

}  // namespace

std::expected<void, RuntimeError> TaskHook::before_update(const Runtime& /*runtime*/, const Note& stored,
                                                          std::optional<json>& properties) const {
    if (!properties) return {};
    // A status given as an alias is stored in its canonical form, as a move
    // with gtd.transition stores it.
    if (properties->is_object()) {
        auto it = properties->find("status");
        if (it != properties->end() && it->is_string()) *it = normalize_task_status(it->get_ref<const std::string&>());
    }
    const std::string current = stored_task_status(stored.properties);
    const std::string target = status_after_patch(stored, properties);
    // Leaves other properties of a finished task editable, since the terminal check comes after
    // this return.
    if (target == current) return {};
    if (is_terminal_status(current)) return std::unexpected(terminal_state_error(stored.id, current));
    if (!is_valid_task_status(target)) return std::unexpected(invalid_status_error(target, true));
    if (auto allowed = check_move(current, target); !allowed) return std::unexpected(allowed.error());
    // A completed_at supplied in the patch is kept. This point is reached only on a real move to
    // done, so later edits do not reset the time.
    if (target == "done" && properties->is_object() && !properties->contains("completed_at"))
        (*properties)["completed_at"] = completion_time_text();
    return {};
}

// Edits that leave the status alone write no audit row. A plain update carries no transition note,
// so that column is NULL, and a failed audit write is returned to the caller.
std::expected<void, RuntimeError> TaskHook::after_update(const Runtime& runtime, const Note& before,
                                                         const Note& after) const {
    const std::string from = stored_task_status(before.properties);
    const std::string to = stored_task_status(after.properties);
    if (from == to) return {};
    ensure_lifecycle_audit_schema(runtime);
    return write_lifecycle_audit(runtime, after.id, std::nullopt, from, to, after.namespace_);
}

}  // namespace vantu::gtd
