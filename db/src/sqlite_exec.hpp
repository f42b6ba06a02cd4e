// Small helpers over the raw SQLite API for the schema code: statement
// ownership, batch execution and driver errors.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/db/connection.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/storage/error.hpp"

namespace vantu::schema_detail {

// Runs every statement of `sql` in order; rows are ignored; the first failure ends it.
inline std::expected<void, SqliteError> exec_batch(sqlite3* db, const std::string& sql) { return sql_exec(db, sql); }

// A prepared statement that finalizes itself.
class SchemaStatement {
public:
    static std::expected<SchemaStatement, SqliteError> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            return std::unexpected(last_error(db));
        return SchemaStatement(db, raw);
    }
    SchemaStatement(SchemaStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    SchemaStatement& operator=(SchemaStatement&&) = delete;
    ~SchemaStatement() { sqlite3_finalize(stmt_); }

    SchemaStatement& bind(int index, std::string_view text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    SchemaStatement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    SchemaStatement& bind_blob(int index, const void* data, int size) {
        sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT);
        return *this;
    }

    // True when a row is ready, false when done.
    std::expected<bool, SqliteError> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return std::unexpected(last_error(db_));
    }
    // Runs to completion, ignoring rows.
    std::expected<void, SqliteError> run() {
        for (;;) {
            auto more = step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
        }
    }

    int column_type(int column) const { return sqlite3_column_type(stmt_, column); }
    std::int64_t column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::optional<std::string> column_blob(int column) const {
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        if (!p) return std::nullopt;
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    std::optional<std::string> column_text(int column) const {
        auto* p = sqlite3_column_text(stmt_, column);
        if (!p) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    SchemaStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Runs a query that yields one boolean (or integer) in its first row.
inline std::expected<bool, SqliteError> query_flag(sqlite3* db, std::string_view sql,
                                                   std::optional<std::string_view> arg1 = std::nullopt,
                                                   std::optional<std::string_view> arg2 = std::nullopt) {
    auto stmt = SchemaStatement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (arg1) stmt->bind(1, *arg1);
    if (arg2) stmt->bind(2, *arg2);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SqliteError::from_code(SQLITE_DONE, "Query returned no rows"));
    return stmt->column_int(0) != 0;
}

// Text after "vec_" is made of ASCII letters, digits and '_' (possibly empty).
bool is_vector_table_name(std::string_view name);

}  // namespace vantu::schema_detail
