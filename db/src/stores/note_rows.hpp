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
