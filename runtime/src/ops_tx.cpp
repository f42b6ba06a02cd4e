/*
 * Runs SQL statements on a raw SQLite connection and turns result rows into entities, reporting
 * driver failures and malformed columns as DbError. The column readers build on one another: text,
 * identifiers and JSON pass through opt_text, which separates NULL from a wrong type, and
 * entity_from_row calls them column by column. The annotation move opens no transaction of its
 * own, so its caller must hold one if the steps are to succeed or fail together.
 */
#include "ops_tx.hpp"

#include <fmt/format.h>

#include "vantu/types/enums.hpp"
#include "vantu/types/json_read.hpp"

namespace vantu::ops {

std::expected<std::vector<SqlRow>, DbError> query_all(sqlite3* db, SqlStatement statement) {
    auto rows = sql_query_all(db, statement);
    if (!rows) return std::unexpected(DbError::from_sqlite(std::move(rows.error())));
    return std::move(*rows);
}

std::expected<std::uint64_t, DbError> execute(sqlite3* db, SqlStatement statement) {
    auto changed = sql_execute(db, statement);
    if (!changed) return std::unexpected(DbError::from_sqlite(std::move(changed.error())));
    return *changed;
}

SqlValue text_or_null(const std::optional<std::string>& text) { return SqlValue::text_or_null(text); }

// An absent value becomes SQL NULL, while a present JSON null becomes the text null, so the two
// stay distinct in the column.
SqlValue json_or_null(const std::optional<nlohmann::json>& value) {
    return value ? SqlValue::text(value->dump()) : SqlValue::null();
}

namespace {

std::expected<std::optional<std::string>, DbError> opt_text(const SqlValue& v, std::string_view column) {
    if (v.is_null()) return std::nullopt;
    if (const std::string* t = v.as_text()) return *t;
    return std::unexpected(DbError::invalid_data(fmt::format("column {} is not text", column)));
}

// The strict form for required columns: NULL, which opt_text lets through, is an error here.
std::expected<std::string, DbError> text(const SqlValue& v, std::string_view column) {
    auto t = opt_text(v, column);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return std::unexpected(DbError::invalid_data(fmt::format("column {} is NULL", column)));
    return std::move(**t);
}

std::expected<std::optional<std::int64_t>, DbError> opt_int(const SqlValue& v, std::string_view column) {
    if (v.is_null()) return std::nullopt;
    if (const std::int64_t* i = v.as_integer()) return *i;
    return std::unexpected(DbError::invalid_data(fmt::format("column {} is not an integer", column)));
}

std::expected<std::optional<Uuid>, DbError> opt_uuid(const SqlValue& v, std::string_view column) {
    auto t = opt_text(v, column);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return std::nullopt;
    auto id = parse_uuid(**t);
    if (!id)
        return std::unexpected(DbError::invalid_data(fmt::format("column {}: invalid identifier {}", column, **t)));
    return *id;
}

std::expected<std::optional<nlohmann::json>, DbError> opt_json(const SqlValue& v, std::string_view column) {
    auto t = opt_text(v, column);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return std::nullopt;
    auto parsed = read_json_or_discarded(**t);
    if (parsed.is_discarded())
        return std::unexpected(DbError::invalid_data(fmt::format("column {}: invalid JSON", column)));
    return parsed;
}

}  // namespace

// Columns are read by position, so the row must be selected with kEntityRowColumns; a change to
// that list needs the same change here. The first bad column ends the read with its error.
std::expected<Entity, DbError> entity_from_row(const SqlRow& row) {
// Declares var in the enclosing scope and leaves the function on error. It expands to two
// statements, so it cannot be the body of an unbraced if, and each use needs its own variable
// name.
#define VANTU_TRY(var, expr) \
    auto var = (expr);       \
    if (!var) return std::unexpected(std::move(var.error()))
    Entity e;
    VANTU_TRY(id, opt_uuid(row[0], "id"));
    if (!*id) return std::unexpected(DbError::invalid_data("column id is NULL"));
    e.id = **id;
    VANTU_TRY(ns, text(row[1], "namespace"));
    e.namespace_ = std::move(*ns);
    VANTU_TRY(kind, text(row[2], "kind"));
    e.kind = std::move(*kind);
    VANTU_TRY(type, opt_text(row[3], "entity_type"));
    e.entity_type = std::move(*type);
    VANTU_TRY(name, text(row[4], "name"));
    e.name = std::move(*name);
    VANTU_TRY(description, opt_text(row[5], "description"));
    e.description = std::move(*description);
    VANTU_TRY(properties, opt_json(row[6], "properties"));
    e.properties = std::move(*properties);
    VANTU_TRY(tags, opt_json(row[7], "tags"));
    // NULL tags leave the list empty; otherwise the value must be an array of strings, and a
    // single other element fails the whole row.
    if (*tags) {
        if (!(*tags)->is_array()) return std::unexpected(DbError::invalid_data("column tags is not an array"));
        for (const auto& t : **tags) {
            if (!t.is_string()) return std::unexpected(DbError::invalid_data("column tags holds a non-text"));
            e.tags.push_back(t.get<std::string>());
        }
    }
    VANTU_TRY(created, opt_int(row[8], "created_at"));
    // A NULL creation or update time reads as 0, whereas a NULL deleted_at stays absent.
    e.created_at = created->value_or(0);
    VANTU_TRY(updated, opt_int(row[9], "updated_at"));
    e.updated_at = updated->value_or(0);
    VANTU_TRY(deleted, opt_int(row[10], "deleted_at"));
    e.deleted_at = *deleted;
    VANTU_TRY(merged, opt_uuid(row[11], "merged_into"));
    e.merged_into = *merged;
    VANTU_TRY(event, opt_uuid(row[12], "merge_event_id"));
    e.merge_event_id = *event;
    return e;
}

#undef VANTU_TRY

std::expected<void, DbError> move_annotations(sqlite3* db, std::string_view ns, const std::string& from,
                                              const std::string& to, std::int64_t now) {
    const std::string rel(as_str(EdgeRelation::Annotates));
    // The subquery is left open so that the first step can add a condition; each user closes the
    // parenthesis itself. ?3 is the edge whose annotations are picked, ?4 the one that must share
    // their source.
    const std::string same_source =
        "namespace = ?1 AND relation = ?2 AND target_id = ?3 AND source_id IN (SELECT source_id FROM graph_edges "
        "WHERE namespace = ?1 AND relation = ?2 AND target_id = ?4";
    // Say A and B annotate `from`, and A also has a deleted row on `to`. Step one revives A's row
    // on `to`, as its row on `from` is live; step two deletes A's row on `from`; step three points
    // B's row at `to`. The revival must come first because it looks for the rows that step two
    // deletes, and the deletion must precede the last step or A would end up with two rows on
    // `to`.
    std::vector<SqlStatement> steps = {
        {"UPDATE graph_edges SET deleted_at = NULL, updated_at = ?5 WHERE " + same_source + " AND deleted_at IS NULL)",
         {SqlValue::text(std::string(ns)), SqlValue::text(rel), SqlValue::text(to), SqlValue::text(from),
          SqlValue::integer(now)}},
        {"DELETE FROM graph_edges WHERE " + same_source + ")",
         {SqlValue::text(std::string(ns)), SqlValue::text(rel), SqlValue::text(from), SqlValue::text(to)}},
        {"UPDATE graph_edges SET target_id = ?4, updated_at = ?5 WHERE namespace = ?1 AND relation = ?2 AND "
         "target_id = ?3",
         {SqlValue::text(std::string(ns)), SqlValue::text(rel), SqlValue::text(from), SqlValue::text(to),
          SqlValue::integer(now)}},
    };
    for (auto& step : steps)
        if (auto done = execute(db, std::move(step)); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace vantu::ops
