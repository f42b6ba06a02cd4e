/*
 * Lists tasks and closes them. handle_next pages through actionable tasks in urgency order and
 * keeps those whose dependencies are all done, while handle_tasks hands its filters to the store
 * and returns a single page. handle_complete loads one task, checks that it may be closed and
 * passes the rewritten properties to move_task. Dependencies are read from the depends_on property
 * of each note, and their statuses are gathered in a map that lives for one call.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "params.hpp"
#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/pack_gtd/task_lookup.hpp"
#include "vantu/pack_gtd/task_model.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxLimit = 200;

// Out-of-range values are pulled in rather than refused: 0 becomes 1 and 500 becomes 200.
// handle_next relies on the lower bound, because it compares the size with the limit only after
// adding a task and would never match 0.
std::uint32_t clamp_limit(std::optional<std::uint32_t> given, std::uint32_t fallback) {
    return std::clamp(given.value_or(fallback), std::uint32_t{1}, kMaxLimit);
}

// The result points into the note's own properties, so it must not outlive the note. Null stands
// for a missing list as well as for a member that is not an array.
const json* depends_on_list(const Note& note) {
    if (!note.properties || !note.properties->is_object()) return nullptr;
    auto it = note.properties->find("depends_on");
    if (it == note.properties->end() || !it->is_array()) return nullptr;
    return &*it;
}

// An element that is no string or no full UUID gives nullopt. learn_dependencies skips such an
// element, and is_unblocked lets it block the task.
std::optional<Uuid> uuid_element(const json& element) {
    if (!element.is_string()) return std::nullopt;
    auto id = kg::parse_uuid_any(element.get_ref<const std::string&>());
    if (!id) return std::nullopt;
    return *id;
}

// Tasks read per page of `gtd.next` while unblocked ones are gathered.
constexpr std::uint32_t kNextPage = 100;

std::expected<std::vector<Note>, RuntimeError> read_tasks(NoteStore& store, std::string_view ns, const TaskQuery& query,
                                                          PageRequest page) {
    auto found = store.query_tasks(ns, query, page);
    if (!found) return std::unexpected(RuntimeError(found.error()));
    return std::move(*found);
}

// Adds the status of every dependency of `tasks` that `status_of` lacks; only
// live notes of the namespace count.
std::expected<void, RuntimeError> learn_dependencies(NoteStore& store, std::string_view ns,
                                                     const std::vector<Note>& tasks,
                                                     std::unordered_map<Uuid, std::string>& status_of) {
    std::vector<Uuid> missing;
    for (const auto& n : tasks) {
        const json* deps = depends_on_list(n);
        if (!deps) continue;
        for (const auto& element : *deps) {
            // Two tasks of a page that share a new dependency put its identifier in the list
            // twice; the map still ends up with one entry for it.
            auto id = uuid_element(element);
            if (id && !status_of.contains(*id)) missing.push_back(*id);
        }
    }
    // A page that brings no unknown dependency costs no query.
    if (missing.empty()) return {};
    auto found = store.get_notes_batch(missing);
    if (!found) return std::unexpected(RuntimeError::internal("get_notes_batch: " + found.error().to_string()));
    for (const auto& n : *found) {
        // A dependency that is not found or belongs to another namespace gets no entry. It
        // therefore blocks its task, and it is asked for again when a later page names it.
        if (n.namespace_ == ns) status_of.emplace(n.id, stored_task_status(n.properties));
    }
    return {};
}

// Unblocked: no `depends_on` list, or every element names a task known to be done.
bool is_unblocked(const Note& task, const std::unordered_map<Uuid, std::string>& status_of) {
    const json* deps = depends_on_list(task);
    if (!deps) return true;
    // An empty list passes straight through the loop and counts as unblocked.
    for (const auto& element : *deps) {
        auto id = uuid_element(element);
        if (!id) return false;
        auto it = status_of.find(*id);
        // Only "done" releases a task; a dependency that was cancelled keeps blocking it.
        if (it == status_of.end() || it->second != "done") return false;
    }
    return true;
}

}  // namespace

std::expected<json, RuntimeError> handle_next(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kNextParams, params);
    if (!p) return std::unexpected(p.error());
    const std::uint32_t limit = clamp_limit(p->u32(0), 10);
    auto store = runtime.note_store(ns);
    if (!store) return std::unexpected(store.error());

    // Actionable tasks come most urgent first from the store; pages are read
    // until `limit` unblocked ones are found or none is left.
    TaskQuery query;
    // Tasks in other statuses, such as inbox or waiting, are not offered even when nothing blocks
    // them.
    query.statuses = {"next", "active"};
    query.assignee = p->text(1);
    // Blocked tasks are dropped from an already ordered sequence, so the first `limit` survivors
    // are the most urgent ones. The page offsets also rely on this order being the same for each
    // read.
    query.order = TaskQuery::Order::Urgency;
    // Declared outside the loop so that a status learned for one page serves the following pages
    // too.
    std::unordered_map<Uuid, std::string> status_of;
    json out = json::array();
    // The offset counts tasks read, not tasks kept. With a limit of 10 and 4 unblocked tasks among
    // the first 100, the next read starts at offset 100 and looks for 6 more.
    for (std::uint64_t offset = 0;; offset += kNextPage) {
        auto tasks = read_tasks(**store, ns, query, PageRequest{offset, kNextPage});
        if (!tasks) return std::unexpected(tasks.error());
        // Must run before the loop below, since is_unblocked treats a dependency without an entry
        // in the map as not done.
        if (auto known = learn_dependencies(**store, ns, *tasks, status_of); !known)
            return std::unexpected(known.error());
        for (const auto& n : *tasks) {
            if (!is_unblocked(n, status_of)) continue;
            out.push_back(task_json(n));
            if (out.size() == limit) return out;
        }
        // A short page is the last one. When the number of matches is an exact multiple of 100,
        // one more read returns an empty page and ends the loop.
        if (tasks->size() < kNextPage) return out;
    }
}

std::expected<json, RuntimeError> handle_tasks(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kTasksParams, params);
    if (!p) return std::unexpected(p.error());
    const std::uint32_t limit = clamp_limit(p->u32(3), 50);
    const std::uint32_t offset = p->u32(4).value_or(0);
    TaskQuery query;
    if (auto given = p->text(0)) {
        if (!is_valid_task_status(*given)) return std::unexpected(invalid_status_error(*given, false));
        query.statuses = {normalize_task_status(*given)};
    } else {
        // Without a status filter the closed tasks are left out; a caller gets them by naming
        // "done" or "cancelled".
        query.not_statuses = {"done", "cancelled"};
    }
    query.priority = p->text(2);
    if (query.priority) {
        if (auto ok = check_priority(*query.priority); !ok) return std::unexpected(ok.error());
    }
    query.assignee = p->text(1);
    auto store = runtime.note_store(ns);
    if (!store) return std::unexpected(store.error());
    auto tasks = read_tasks(**store, ns, query, PageRequest{offset, limit});
    if (!tasks) return std::unexpected(tasks.error());
    json out = json::array();
    for (const auto& n : *tasks) out.push_back(task_json(n));
    return out;
}

// Closes a task as done or cancelled, starting only from next or active. The target is compared
// literally, so an alias such as "finished" is refused here.
std::expected<json, RuntimeError> handle_complete(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kCompleteParams, params);
    if (!p) return std::unexpected(p.error());
    const std::string id_text = *p->text(0);
    const auto result = p->text(1);
    const std::string target = p->text(2).value_or("done");
    if (target != "done" && target != "cancelled")
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("complete: status must be \"done\" or \"cancelled\"; got {}", quoted_text(target))));
    auto task = get_task_note(runtime, ns, id_text);
    if (!task) return std::unexpected(task.error());
    const Note& note = task->note;
    const std::string from = task->status;
    // Comes before the next test so that a closed task gets the terminal-state error and not the
    // advice to move it first.
    if (is_terminal_status(from)) return std::unexpected(terminal_state_error(note.id, from));
    // Stricter than allowed_targets, which lets a task go from inbox, waiting or someday straight
    // to done or cancelled.
    if (from != "next" && from != "active")
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "complete: task in {}; transition to 'next' or 'active' first, or use transition(status=done) explicitly",
            quoted_text(from))));

    // Taken once, so the stored property and the reply carry the same text.
    const std::string completed_at = completion_time_text();
    // Starts from a copy of the stored properties so that members such as assignee and depends_on
    // survive the move. Properties that are missing or not an object are replaced by an empty
    // object.
    json props = note.properties && note.properties->is_object() ? *note.properties : json::object();
    props["status"] = target;
    // Stamped for a cancelled task as well as for a finished one.
    props["completed_at"] = completed_at;
    if (result) props["result"] = *result;
    auto moved = move_task(runtime, ns, id_text, note.id, from, target, now_micros(), props, std::nullopt, "complete");
    if (!moved) return std::unexpected(moved.error());

    json out = json::object();
    out["completed"] = true;
    out["completed_at"] = completed_at;
    out["from"] = from;
    out["full_id"] = format_uuid(note.id);
    out["id"] = short_id(note.id);
    out["is_terminal"] = true;
    out["to"] = target;
    return out;
}

}  // namespace vantu::gtd
