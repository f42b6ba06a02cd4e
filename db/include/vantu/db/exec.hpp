#pragma once

// Statement work on one raw connection: binding, row conversion and the
// semantics of query, execute, batch and script. The handles and the stores
// run their SQL through these; failures are the driver's errors.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "vantu/db/connection.hpp"
#include "vantu/db/sql.hpp"

namespace vantu {

// Every result row, values converted by storage class (TEXT made valid UTF-8).
std::expected<std::vector<SqlRow>, SqliteError> sql_query_all(sqlite3* db, const SqlStatement& statement);
// Runs the query to its end and keeps the first row.
std::expected<std::optional<SqlRow>, SqliteError> sql_query_row(sqlite3* db, const SqlStatement& statement);
// Steps the first statement of the text once; a row is an error.
std::expected<std::uint64_t, SqliteError> sql_execute(sqlite3* db, const SqlStatement& statement);
// Statements in order, without a transaction of their own; stops at the first failure.
std::expected<std::uint64_t, SqliteError> sql_execute_each(sqlite3* db, const std::vector<SqlStatement>& statements);
// The statements as one transaction step (see `TxStep`): all or nothing.
// `rollback_failed_begin` is kept for callers; a step never fails to begin
// because a transaction is open.
std::expected<std::uint64_t, SqliteError> sql_execute_batch(sqlite3* db, const std::vector<SqlStatement>& statements,
                                                            bool rollback_failed_begin);
// Runs the text statement by statement, stepping each once; no parameters.
std::expected<void, SqliteError> sql_execute_script(sqlite3* db, std::string_view script);
// SQLite's multi-statement execution (sqlite3_exec); rows ignored.
std::expected<void, SqliteError> sql_exec(sqlite3* db, const std::string& sql);

// Binds `params` by position to a prepared statement.
std::expected<void, SqliteError> sql_bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& params);
// Converts column `i` of the current row.
SqlValue sql_column(sqlite3_stmt* stmt, int i);
// Replaces each maximal invalid UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace vantu
