#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "params.hpp"
#include "vantu/pack_gtd/handlers.hpp"
#include "vantu/pack_gtd/ordering.hpp"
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
constexpr std::uint32_t kScan = 500;

std::uint32_t clamp_limit(std::optional<std::uint32_t> given, std::uint32_t fallback) {
    return std::clamp(given.value_or(fallback), std::uint32_t{1}, kMaxLimit);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The string member `key` of a task's properties.
const std::string* text_property(const Note& note, const char* key) {
    if (!note.properties || !note.properties->is_object()) return nullptr;
    auto it = note.properties->find(key);
    if (it == note.properties->end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

const json* depends_on_list(const Note& note) {
    if (!note.properties || !note.properties->is_object()) return nullptr;
    auto it = note.properties->find("depends_on");
    if (it == note.properties->end() || !it->is_array()) return nullptr;
    return &*it;
}

std::optional<Uuid> uuid_element(const json& element) {
    if (!element.is_string()) return std::nullopt;
    auto id = kg::parse_uuid_any(element.get_ref<const std::string&>());
    if (!id) return std::nullopt;
    return *id;
}

std::expected<std::vector<Note>, RuntimeError> list_tasks(const Runtime& runtime, std::string_view ns,
                                                          std::uint32_t limit) {
    auto page = list_notes(runtime, ns, std::string("task"), limit, 0);
    if (!page) return std::unexpected(page.error());
    return std::move(page->items);
}

}  // namespace

std::expected<json, RuntimeError> handle_next(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kNextParams, params);
    if (!p) return std::unexpected(p.error());
    const std::uint32_t limit = clamp_limit(p->u32(0), 10);
    const auto assignee = p->text(1);
    auto notes = list_tasks(runtime, ns, kScan);
    if (!notes) return std::unexpected(notes.error());

    std::unordered_map<Uuid, std::string> status_of;
    for (const auto& n : *notes) status_of.emplace(n.id, stored_task_status(n.properties));
    std::vector<const Note*> candidates;
    for (const auto& n : *notes) {
        const std::string& status = status_of[n.id];
        if (status != "next" && status != "active") continue;
        if (assignee) {
            const std::string* who = text_property(n, "assignee");
            if (!who || *who != *assignee) continue;
        }
        candidates.push_back(&n);
    }

    std::vector<Uuid> missing;
    for (const Note* n : candidates) {
        const json* deps = depends_on_list(*n);
        if (!deps) continue;
        for (const auto& element : *deps) {
            auto id = uuid_element(element);
            if (id && !status_of.contains(*id)) missing.push_back(*id);
        }
    }
    if (!missing.empty()) {
        auto store = runtime.note_store(ns);
        if (!store) return std::unexpected(store.error());
        auto found = (*store)->get_notes_batch(missing);
        if (!found) return std::unexpected(RuntimeError::internal("get_notes_batch: " + found.error().to_string()));
        for (const auto& n : *found) {
            if (n.namespace_ == ns) status_of.emplace(n.id, stored_task_status(n.properties));
        }
    }

    std::erase_if(candidates, [&status_of](const Note* n) {
        const json* deps = depends_on_list(*n);
        if (!deps) return false;
        for (const auto& element : *deps) {
            auto id = uuid_element(element);
            if (!id) return true;
            auto it = status_of.find(*id);
            if (it == status_of.end() || it->second != "done") return true;
        }
        return false;
    });
    sort_tasks(candidates);
    json out = json::array();
    for (const Note* n : candidates) {
        if (out.size() == limit) break;
        out.push_back(task_json(*n));
    }
    return out;
}

std::expected<json, RuntimeError> handle_tasks(const Runtime& runtime, std::string_view ns, const json& params) {
    auto p = read_params(kTasksParams, params);
    if (!p) return std::unexpected(p.error());
    const std::uint32_t limit = clamp_limit(p->u32(3), 50);
    const std::uint32_t offset = p->u32(4).value_or(0);
    std::optional<std::string> status;
    if (auto given = p->text(0)) {
        if (!is_valid_task_status(*given)) return std::unexpected(invalid_status_error(*given, false));
        status = normalize_task_status(*given);
    }
    const auto priority = p->text(2);
    if (priority) {
        if (auto ok = check_priority(*priority); !ok) return std::unexpected(ok.error());
    }
    const auto assignee = p->text(1);
    auto notes = list_tasks(runtime, ns, saturating_add(saturating_add(offset, limit), kScan));
    if (!notes) return std::unexpected(notes.error());

    json out = json::array();
    std::uint64_t skipped = 0;
    for (const auto& n : *notes) {
        const std::string current = stored_task_status(n.properties);
        if (status ? current != *status : is_terminal_status(current)) continue;
        if (assignee) {
            const std::string* who = text_property(n, "assignee");
            if (!who || *who != *assignee) continue;
        }
        if (priority) {
            const std::string* pr = text_property(n, "priority");
            if (!pr || ascii_lower(*pr) != ascii_lower(*priority)) continue;
        }
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        out.push_back(task_json(n));
        if (out.size() == limit) break;
    }
    return out;
}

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
    if (is_terminal_status(from)) return std::unexpected(terminal_state_error(note.id, from));
    if (from != "next" && from != "active")
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "complete: task in {}; transition to 'next' or 'active' first, or use transition(status=done) explicitly",
            quoted_text(from))));

    const std::string completed_at = completion_time_text();
    json props = note.properties && note.properties->is_object() ? *note.properties : json::object();
    props["status"] = target;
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
