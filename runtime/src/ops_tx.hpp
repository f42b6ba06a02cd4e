#pragma once

// Transactions that the runtime's merges run themselves on the pool's writer
// connection, and the entity row reader they use. Every other operation reads
// and writes entity, note and edge rows through the stores.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/db/write_scope.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/error.hpp"

namespace vantu::ops {

// Runs `work(db)` as one all-or-nothing step on the writer: a savepoint of
// `scope` when one is given, else its own write scope on the pool, committed
// when `work` succeeds. A failing `work` or finish is undone and its error is
// the result.
template <class Work>
auto run_writer_tx(Pool& pool, WriteScope* scope, Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr))) {
    auto to_db = [](SqliteError e) { return DbError::from_sqlite(std::move(e)); };
    if (scope) return scope->step([&] { return work(scope->connection()); }, to_db);
    auto own = WriteScope::begin(pool);
    if (!own) return std::unexpected(std::move(own.error()));
    auto result = work((*own)->connection());
    if (!result) return result;
    if (auto committed = (*own)->commit(); !committed) return std::unexpected(std::move(committed.error()));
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
