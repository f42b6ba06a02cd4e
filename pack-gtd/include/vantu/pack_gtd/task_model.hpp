// What a task note holds and the rules that check it: statuses and their
// aliases, priorities and their weights, due dates, dependency targets, and
// the JSON view of a task.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::gtd {

// The canonical status for an alias ("todo" -> "inbox"); any other text as it is.
std::string normalize_task_status(std::string_view status);
// True when the normalised text is one of the seven statuses.
bool is_valid_task_status(std::string_view status);
bool is_terminal_status(std::string_view status);
// Where a task in `status` (already canonical) may move, in lifecycle order.
std::vector<std::string_view> allowed_targets(std::string_view status);

// p0..p3, ASCII letter case ignored.
bool is_valid_priority(std::string_view priority);
// p0 1.0, p1 0.75, p2 0.5, p3 0.25; 0.5 for anything else.
double priority_salience(std::string_view priority);

// An RFC 3339 date-time or a calendar date, as UTC text with "+00:00".
std::expected<std::string, RuntimeError> parse_due(std::string_view text);

// Current time as stored in `completed_at`: UTC with "+00:00".
std::string completion_time_text();

// The `status` member of a task's properties when it is a string, else "inbox".
std::string stored_task_status(const std::optional<nlohmann::json>& properties);

// The JSON view of a task note.
nlohmann::json task_json(const Note& note);

// Checks of a task about to be created.
std::expected<void, RuntimeError> check_title(std::string_view title);
// The canonical status to store for a given one (default "inbox").
std::expected<std::string, RuntimeError> check_new_status(std::string_view status);
std::expected<void, RuntimeError> check_priority(std::string_view priority);
// The identifier must name a note of kind "task" in the namespace.
std::expected<void, RuntimeError> check_dependency_target(const Runtime& runtime, std::string_view ns, const Uuid& id);

// "invalid status {status} — valid: ..." with the caller's text quoted.
RuntimeError invalid_status_error(std::string_view status, bool with_aliases);
// "task {short} is in terminal state {status}; no further transitions allowed"
RuntimeError terminal_state_error(const Uuid& id, std::string_view status);

}  // namespace vantu::gtd
