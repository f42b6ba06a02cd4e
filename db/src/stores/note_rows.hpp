// Row format, row reader and WHERE builders of the note store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/binding.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/db/note_filter.hpp"

namespace vantu::stores {

// The thirteen note columns in row order.
inline constexpr const char* kNoteColumns =
    "id, namespace, kind, status, name, content, salience, decay_factor, expires_at, properties, created_at, "
    "updated_at, deleted_at";

// Turns a row of the thirteen note columns into a `Note`.
std::expected<Note, ErrorSource> read_note_row(const Statement& row);

// A task note's status and priority rank as SQL expressions over its
// properties; the task listing indexes are built on exactly these texts.
#define VANTU_SQL_TASK_STATUS \
    "CASE WHEN json_type(properties, '$.status') = 'text' THEN json_extract(properties, '$.status') ELSE 'inbox' END"
#define VANTU_SQL_TASK_RANK                                                                                         \
    "CASE lower(json_extract(properties, '$.priority')) WHEN 'p0' THEN 0 WHEN 'p1' THEN 1 WHEN 'p3' THEN 3 ELSE 2 " \
    "END"
#define VANTU_SQL_TASK_ROWS " WHERE kind = 'task' AND deleted_at IS NULL"

inline constexpr const char* kTaskStatus = VANTU_SQL_TASK_STATUS;
inline constexpr const char* kTaskPriorityRank = VANTU_SQL_TASK_RANK;

inline constexpr std::string_view kTaskListingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON notes(namespace, (" VANTU_SQL_TASK_STATUS
    "), created_at DESC, id)" VANTU_SQL_TASK_ROWS,
    "CREATE INDEX IF NOT EXISTS idx_tasks_urgency ON notes(namespace, (" VANTU_SQL_TASK_STATUS
    "), (" VANTU_SQL_TASK_RANK "), created_at DESC, id)" VANTU_SQL_TASK_ROWS,
    "CREATE INDEX IF NOT EXISTS idx_tasks_assignee ON notes(namespace, json_extract(properties, '$.assignee'), "
    "created_at DESC, id)" VANTU_SQL_TASK_ROWS,
    "CREATE INDEX IF NOT EXISTS idx_tasks_assignee_urgency ON notes(namespace, json_extract(properties, "
    "'$.assignee'), (" VANTU_SQL_TASK_STATUS "), (" VANTU_SQL_TASK_RANK "), created_at DESC, id)" VANTU_SQL_TASK_ROWS,
    "CREATE INDEX IF NOT EXISTS idx_tasks_recent ON notes(namespace, created_at DESC, id)" VANTU_SQL_TASK_ROWS,
};

// " WHERE namespace = ?1 AND kind = 'task' AND deleted_at IS NULL" and one
// condition per part of the query.
Where task_where_clause(std::string_view namespace_, const TaskQuery& query);

// The rank that VANTU_SQL_TASK_RANK computes, for notes already read.
int task_priority_rank(const std::optional<nlohmann::json>& properties);

// Reads the first column of a row as text.
std::expected<std::string, ErrorSource> read_text_column(const Statement& row);

// Parses a JSON column; a failure is a conversion error naming `index`.
std::expected<nlohmann::json, ErrorSource> parse_json_column(std::string_view text, int index);

// Compact JSON with object members in ascending key order.
std::expected<std::string, ErrorSource> compact_json(const nlohmann::json& value);

// " WHERE namespace = ?1 AND deleted_at IS NULL" [+ " AND kind = ?2"].
Where note_where_clause(std::string_view namespace_, const std::optional<std::string>& kind);

// Accepts "$." followed by one or more non-empty segments of ASCII letters,
// digits and "_" separated by ".".
bool is_valid_note_json_path(std::string_view path);
std::expected<void, StorageError> validate_note_json_path(std::string_view path);

// Bound form of a filter value: a Json value becomes its compact text.
std::expected<SqlValue, ErrorSource> filter_value_to_sql(const SqlValue& value);

// The note WHERE text followed by one condition per property predicate.
std::expected<Where, ErrorSource> note_filter_where_clause(std::string_view namespace_, const NoteFilter& filter);

}  // namespace vantu::stores
