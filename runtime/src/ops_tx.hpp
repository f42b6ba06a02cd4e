#pragma once

// Transactions that the runtime runs itself on the pool's writer connection,
// and the row readers they share.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note.hpp"

namespace vantu::ops {

// Holds the writer lock from before "BEGIN IMMEDIATE" until after "COMMIT" or
// "ROLLBACK" and runs `work` in between. A failing `work` or COMMIT rolls
// back (a failing ROLLBACK is ignored) and its error is the result.
template <class Work>
auto run_writer_tx(Pool& pool, Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr))) {
    auto guard = pool.lock_writer();
    if (!guard) return std::unexpected(std::move(guard.error()));
    sqlite3* db = guard->connection();
    if (auto begun = sql_exec(db, "BEGIN IMMEDIATE"); !begun)
        return std::unexpected(DbError::from_sqlite(std::move(begun.error())));
    auto result = work(db);
    if (!result) {
        (void)sql_exec(db, "ROLLBACK");
        return result;
    }
    if (auto committed = sql_exec(db, "COMMIT"); !committed) {
        (void)sql_exec(db, "ROLLBACK");
        return std::unexpected(DbError::from_sqlite(std::move(committed.error())));
    }
    return result;
}

// Statement helpers that turn driver errors into storage-engine errors.
std::expected<std::vector<SqlRow>, DbError> query_all(sqlite3* db, SqlStatement statement);
std::expected<std::uint64_t, DbError> execute(sqlite3* db, SqlStatement statement);

// The columns of an entity row in the order `entity_from_row` reads them.
inline constexpr const char* kEntityRowColumns =
    "id, namespace, kind, entity_type, name, description, properties, tags, created_at, updated_at, deleted_at, "
    "merged_into, merge_event_id";
std::expected<Entity, DbError> entity_from_row(const SqlRow& row);

// The columns of a note row in the order `note_from_row` reads them.
inline constexpr const char* kNoteRowColumns =
    "id, namespace, kind, status, name, content, salience, decay_factor, expires_at, properties, created_at, "
    "updated_at, deleted_at";
std::expected<Note, DbError> note_from_row(const SqlRow& row);

// The columns of an edge row in the order `edge_from_row` reads them.
inline constexpr const char* kEdgeRowColumns =
    "namespace, id, source_id, target_id, relation, weight, created_at, updated_at, deleted_at, metadata, "
    "target_backend";
std::expected<GraphEdge, DbError> edge_from_row(const SqlRow& row);

// Optional text as a SQL value.
SqlValue text_or_null(const std::optional<std::string>& text);
// Compact JSON text, or NULL when absent.
SqlValue json_or_null(const std::optional<nlohmann::json>& value);

// Moves the `annotates` edges aimed at edge `from` onto edge `to`; where the
// same annotation already points at `to`, the moving one is dropped (a live
// one makes the existing one live).
std::expected<void, DbError> move_annotations(sqlite3* db, std::string_view ns, const std::string& from,
                                              const std::string& to, std::int64_t now);

}  // namespace vantu::ops
