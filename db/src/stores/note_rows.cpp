/*
 * Converts SQLite rows into notes and turns filters into WHERE text with bound values. The
 * builders grow one Where: add stores a value and returns its placeholder, so text and parameters
 * stay in step as conditions are joined with AND. The property paths of note filters are pasted
 * into the SQL instead, so they must pass validate_note_json_path before note_filter_where_clause
 * sees them.
 */
#include "stores/note_rows.hpp"

#include <fmt/format.h>

#include "vantu/db/uuid_column.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu::stores {

std::expected<nlohmann::json, ErrorSource> parse_json_column(std::string_view text, int index) {
    auto value = read_json(text);
    if (!value) return std::unexpected(conversion_error(index, value.error().message));
    return std::move(*value);
}

std::expected<std::string, ErrorSource> compact_json(const nlohmann::json& value) {
    try {
        // dump throws on a string that is not valid UTF-8; the catch turns that into a returned
        // error like the other failures here.
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ErrorSource::text(fmt::format("cannot write JSON value: {}", e.what())));
    }
}

// Reads by position, so these numbers must stay in step with kNoteColumns. The id and properties
// go to local strings first because both need parsing before they fit the note.
std::expected<Note, ErrorSource> read_note_row(const Statement& row) {
    Note note;
    std::string id;
    std::optional<std::string> properties;
    RowFields fields(row);
    fields.text(0, id)
        .text(1, note.namespace_)
        .text(2, note.kind)
        .text(3, note.status)
        .opt_text(4, note.name)
        .text(5, note.content)
        .opt_real(6, note.salience)
        .opt_real(7, note.decay_factor)
        .opt_integer(8, note.expires_at)
        .opt_text(9, properties)
        .integer(10, note.created_at)
        .integer(11, note.updated_at)
        .opt_integer(12, note.deleted_at);
    if (fields.error) return std::unexpected(std::move(*fields.error));

    auto parsed = parse_uuid_any_form(id);
    if (!parsed) return std::unexpected(conversion_error(0, parsed.error()));
    note.id = *parsed;
    // NULL properties leave note.properties unset; a parse failure names column 9.
    if (properties) {
        auto json = parse_json_column(*properties, 9);
        if (!json) return std::unexpected(json.error());
        note.properties = std::move(*json);
    }
    return note;
}

Where note_where_clause(std::string_view namespace_, const std::optional<std::string>& kind) {
    Where where;
    where.sql = " WHERE namespace = " + where.add(SqlValue::text(std::string(namespace_))) + " AND deleted_at IS NULL";
    if (kind) where.sql += " AND kind = " + where.add(SqlValue::text(*kind));
    return where;
}

// Tracks the length of the current segment, which is zero at a doubled or trailing dot. "$.a.b"
// passes, "$.a..b" fails at the second dot and "$." fails at the end. Quotes are refused too,
// which lets a path stand inside a quoted SQL literal.
bool is_valid_note_json_path(std::string_view path) {
    if (path.size() < 2 || path.substr(0, 2) != "$.") return false;
    std::string_view rest = path.substr(2);
    std::size_t segment_length = 0;
    for (char c : rest) {
        if (c == '.') {
            if (segment_length == 0) return false;
            segment_length = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
        ++segment_length;
    }
    return segment_length > 0;
}

std::expected<void, StorageError> validate_note_json_path(std::string_view path) {
    if (is_valid_note_json_path(path)) return {};
    return std::unexpected(StorageError::invalid_input(StorageCapability::Notes, "query_notes_filtered",
                                                       fmt::format("invalid JSON path for note filter: {}", path)));
}

std::expected<SqlValue, ErrorSource> filter_value_to_sql(const SqlValue& value) {
    // json_extract returns arrays and objects as JSON text, so such a filter compares text with
    // text, key order included.
    if (const auto* json = value.as_json()) {
        auto text = compact_json(*json);
        if (!text) return std::unexpected(text.error());
        return SqlValue::text(std::move(*text));
    }
    return value;
}

// The namespace takes ?1 and a kind ?2, so predicate values start at ?2 or ?3. Without a kind, a
// first Gte on "$.size" adds " AND json_extract(properties, '$.size') >= ?2".
std::expected<Where, ErrorSource> note_filter_where_clause(std::string_view namespace_, const NoteFilter& filter) {
    Where where = note_where_clause(namespace_, filter.kind);
    for (const auto& predicate : filter.properties) {
        auto value = filter_value_to_sql(predicate.value);
        if (!value) return std::unexpected(value.error());
        std::string n = where.add(std::move(*value));
        const std::string& p = predicate.path;
        std::string e = fmt::format("json_extract(properties, '{}')", p);
        std::string t = fmt::format("json_type(properties, '{}')", p);
        std::string condition;
        // A missing property extracts as NULL, and comparing NULL yields NULL, so Ne and the
        // ordering operators drop such notes; EqOrNull and TypeIsNot test for NULL to keep them. A
        // stored JSON null also extracts as NULL, but its json_type is 'null'.
        switch (predicate.op) {
            case PropertyOp::Eq: condition = fmt::format("{} = {}", e, n); break;
            case PropertyOp::EqOrNull: condition = fmt::format("({} = {} OR {} IS NULL)", e, n, e); break;
            case PropertyOp::Ne: condition = fmt::format("{} != {}", e, n); break;
            case PropertyOp::Lt: condition = fmt::format("{} < {}", e, n); break;
            case PropertyOp::Lte: condition = fmt::format("{} <= {}", e, n); break;
            case PropertyOp::Gt: condition = fmt::format("{} > {}", e, n); break;
            case PropertyOp::Gte: condition = fmt::format("{} >= {}", e, n); break;
            case PropertyOp::TypeIs: condition = fmt::format("{} = {}", t, n); break;
            case PropertyOp::TypeIsNot: condition = fmt::format("({} IS NULL OR {} != {})", t, t, n); break;
        }
        where.sql += " AND " + condition;
    }
    return where;
}

// The kind is a literal because SQLite uses a partial index when the query's own text implies the
// index's WHERE clause, which a bound value would not show.
Where task_where_clause(std::string_view namespace_, const TaskQuery& query) {
    Where where;
    where.sql = fmt::format(" WHERE namespace = {} AND kind = 'task' AND deleted_at IS NULL",
                            where.add(SqlValue::text(std::string(namespace_))));
    auto status_list = [&where](const std::vector<std::string>& statuses) {
        std::string marks;
        for (const auto& status : statuses) {
            if (!marks.empty()) marks += ", ";
            marks += where.add(SqlValue::text(status));
        }
        return marks;
    };
    // Equality pins the status column of an index to one value, so the rows can come out already
    // sorted by the columns after it.
    if (query.statuses.size() == 1) {
        where.sql += fmt::format(" AND ({}) = {}", kTaskStatus, where.add(SqlValue::text(query.statuses[0])));
    } else if (!query.statuses.empty()) {
        where.sql += fmt::format(" AND ({}) IN ({})", kTaskStatus, status_list(query.statuses));
    }
    if (!query.not_statuses.empty())
        where.sql += fmt::format(" AND ({}) NOT IN ({})", kTaskStatus, status_list(query.not_statuses));
    if (query.assignee)
        where.sql +=
            fmt::format(" AND json_extract(properties, '$.assignee') = {}", where.add(SqlValue::text(*query.assignee)));
    // Without the type test a stored number 1 would lower to '1' and match a query for "1". Both
    // sides are lowercased, so "P1" finds "p1".
    if (query.priority)
        where.sql += fmt::format(
            " AND json_type(properties, '$.priority') = 'text' AND lower(json_extract(properties, '$.priority')) = {}",
            where.add(SqlValue::text(ascii_lower(*query.priority))));
    return where;
}

// Must agree with VANTU_SQL_TASK_RANK, since query_tasks merges lists by this rank after SQL has
// cut them by the other. "P0" gives 0; "p2", unknown text, a number or no priority gives 2.
int task_priority_rank(const std::optional<nlohmann::json>& properties) {
    if (!properties || !properties->is_object()) return 2;
    auto it = properties->find("priority");
    if (it == properties->end() || !it->is_string()) return 2;
    const std::string p = ascii_lower(it->get_ref<const std::string&>());
    if (p == "p0") return 0;
    if (p == "p1") return 1;
    if (p == "p3") return 3;
    return 2;
}

std::expected<std::string, ErrorSource> read_text_column(const Statement& row) { return row.text(0); }

}  // namespace vantu::stores
