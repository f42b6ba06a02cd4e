// A small prepared-statement wrapper for the record stores' statement work.
// Statements are prepared once per connection and text, and handed back to
// the connection's cache when they go out of scope. Failures are returned as the error sources that the store frame
// wraps into `StorageError::Driver`.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/storage/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::stores {

// The driver's error for the last failure on `db` (result codes and message).
ErrorSource sqlite_failure(sqlite3* db);
ErrorSource sqlite_failure(sqlite3* db, int rc);

// "Conversion error from type Text at index: {index}, {reason}": a column whose
// text could not be decoded (identifier, JSON).
ErrorSource conversion_error(int index, std::string_view reason);

// An identifier column's text in any accepted spelling; a text that is no
// identifier is a conversion error naming position 0, whatever the column.
std::expected<Uuid, ErrorSource> uuid_column(std::string_view text);

// "Invalid column type {type} at index: {index}, name: {name}": a column of an
// unexpected storage class, or a text column that is not valid UTF-8.
ErrorSource column_type_error(sqlite3_stmt* stmt, int index);

// Runs one statement that yields no rows (BEGIN, COMMIT, ...).
std::expected<void, ErrorSource> exec(sqlite3* db, const char* sql);

class Statement {
public:
    static std::expected<Statement, ErrorSource> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binding (1-based parameter numbers). Text is bound as TEXT, never as BLOB.
    std::expected<void, ErrorSource> bind_text(int index, std::string_view value);
    std::expected<void, ErrorSource> bind_int(int index, std::int64_t value);
    std::expected<void, ErrorSource> bind_double(int index, double value);
    std::expected<void, ErrorSource> bind_blob(int index, const void* data, std::size_t size);
    std::expected<void, ErrorSource> bind_null(int index);
    std::expected<void, ErrorSource> bind_opt_text(int index, const std::optional<std::string>& value);
    std::expected<void, ErrorSource> bind_opt_int(int index, std::optional<std::int64_t> value);
    std::expected<void, ErrorSource> bind_opt_double(int index, std::optional<double> value);

    // Steps once: true when a row is available, false when the statement is done.
    std::expected<bool, ErrorSource> step();
    // Runs the statement to completion and returns the number of rows it changed.
    std::expected<std::int64_t, ErrorSource> run();

    // Typed column reads by position, refusing other storage classes.
    std::expected<std::string, ErrorSource> text(int index) const;
    std::expected<std::optional<std::string>, ErrorSource> opt_text(int index) const;
    std::expected<std::int64_t, ErrorSource> integer(int index) const;
    std::expected<std::optional<std::int64_t>, ErrorSource> opt_integer(int index) const;
    // REAL, or INTEGER taken as a float, or NULL.
    std::expected<std::optional<double>, ErrorSource> opt_real(int index) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::expected<void, ErrorSource> check_bind(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Reads the columns of one row into fields, in any order; after the first
// column that fails, the later reads do nothing and `error` holds the failure.
class RowFields {
public:
    explicit RowFields(const Statement& row) : row_(row) {}

    RowFields& text(int index, std::string& out) { return take(row_.text(index), out); }
    RowFields& opt_text(int index, std::optional<std::string>& out) { return take(row_.opt_text(index), out); }
    RowFields& integer(int index, std::int64_t& out) { return take(row_.integer(index), out); }
    RowFields& opt_integer(int index, std::optional<std::int64_t>& out) { return take(row_.opt_integer(index), out); }
    RowFields& opt_real(int index, std::optional<double>& out) { return take(row_.opt_real(index), out); }

    std::optional<ErrorSource> error;

private:
    template <class T>
    RowFields& take(std::expected<T, ErrorSource> value, T& out) {
        if (error) return *this;
        if (value)
            out = std::move(*value);
        else
            error = std::move(value.error());
        return *this;
    }

    const Statement& row_;
};

}  // namespace vantu::stores
