/*
 * Wraps SQLite's C calls so that their result codes become values or `ErrorSource` errors. A
 * `Statement` is taken from the statement cache, bound, stepped and read column by column, and its
 * destructor gives it back to the cache. Parameters have to be bound before the first step, and
 * columns may be read only after a step that returned true. The typed readers look at the stored
 * type first, so SQLite's silent conversions do not hide a wrong value.
 */
#include "stores/statement.hpp"

#include "statement_cache.hpp"

#include <fmt/format.h>

#include "vantu/db/exec.hpp"
#include "vantu/db/uuid_column.hpp"

namespace vantu::stores {

namespace {

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::string_view column_text_view(sqlite3_stmt* stmt, int index) {
    // The text call has to precede the byte count, which then gives the length of the UTF-8 form.
    // The view points into memory of the statement and ends with the next step, so callers must
    // copy what they keep.
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return {data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index))};
}

}  // namespace

// Reads the code that the connection holds now, so call it before any other SQLite call on `db`
// can replace it.
ErrorSource sqlite_failure(sqlite3* db) { return sqlite_failure(db, sqlite3_extended_errcode(db)); }

ErrorSource sqlite_failure(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    // The message is copied because SQLite may overwrite its buffer on the next call. Without a
    // connection the error carries the code alone.
    return ErrorSource::of(SqliteError::from_code(rc, msg ? std::optional<std::string>(msg) : std::nullopt));
}

ErrorSource conversion_error(int index, std::string_view reason) {
    return ErrorSource::text(fmt::format("Conversion error from type Text at index: {}, {}", index, reason));
}

std::expected<Uuid, ErrorSource> uuid_column(std::string_view text) {
    auto id = parse_uuid_any_form(text);
    // Only the text is known here, not its column, so the message names index 0, where
    // `read_label_row` has its identifier.
    if (!id) return std::unexpected(conversion_error(0, id.error()));
    return *id;
}

ErrorSource column_type_error(sqlite3_stmt* stmt, int index) {
    // SQLite gives a null name for an index out of range or when memory runs out.
    const char* name = sqlite3_column_name(stmt, index);
    return ErrorSource::text(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         storage_class_name(sqlite3_column_type(stmt, index)), index,
                                         name ? name : ""));
}

std::expected<void, ErrorSource> exec(sqlite3* db, const char* sql) {
    // `sql` may hold several statements separated by semicolons; the first failure stops the rest.
    // No message buffer is requested, so there is none to free.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db, sqlite3_extended_errcode(db)));
    return {};
}

Statement::~Statement() { stmt_cache::release(stmt_); }

std::expected<Statement, ErrorSource> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = stmt_cache::prepare(db, sql, &stmt);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db, sqlite3_extended_errcode(db)));
    return Statement(db, stmt);
}

// Takes the code from the bind call itself. Parameters count from 1, unlike columns, which count
// from 0; an index the statement lacks gives SQLITE_RANGE.
std::expected<void, ErrorSource> Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db_, rc));
    return {};
}

std::expected<void, ErrorSource> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive
    // it. The size is passed, so no terminating zero is needed.
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, ErrorSource> Statement::bind_int(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, ErrorSource> Statement::bind_double(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, ErrorSource> Statement::bind_blob(int index, const void* data, std::size_t size) {
    // A null `data` binds NULL, not an empty blob.
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}

std::expected<void, ErrorSource> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

std::expected<void, ErrorSource> Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

std::expected<void, ErrorSource> Statement::bind_opt_int(int index, std::optional<std::int64_t> value) {
    return value ? bind_int(index, *value) : bind_null(index);
}

std::expected<void, ErrorSource> Statement::bind_opt_double(int index, std::optional<double> value) {
    return value ? bind_double(index, *value) : bind_null(index);
}

std::expected<bool, ErrorSource> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_failure(db_, sqlite3_extended_errcode(db_)));
}

std::expected<std::int64_t, ErrorSource> Statement::run() {
    // Stepping goes on until the statement is done, and rows it yields on the way are dropped.
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
    }
    // This counts the rows of the last completed INSERT, UPDATE or DELETE on the connection.
    // Another kind of statement leaves the earlier number standing, so the result has meaning only
    // after one of those three.
    return sqlite3_changes64(db_);
}

std::expected<std::string, ErrorSource> Statement::text(int index) const {
    // The type is checked before the text is fetched, because fetching would convert a number: 12
    // would come back as "12".
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(column_type_error(stmt_, index));
    auto view = column_text_view(stmt_, index);
    // Text that is not valid UTF-8 is refused rather than altered.
    if (sanitize_utf8(view) != view) return std::unexpected(column_type_error(stmt_, index));
    return std::string(view);
}

std::expected<std::optional<std::string>, ErrorSource> Statement::opt_text(int index) const {
    // NULL is handled first because `text` refuses it.
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>{};
    auto value = text(index);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
}

std::expected<std::int64_t, ErrorSource> Statement::integer(int index) const {
    // A real such as 3.0 is refused, not cut down to an integer.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt_, index));
    return sqlite3_column_int64(stmt_, index);
}

std::expected<std::optional<std::int64_t>, ErrorSource> Statement::opt_integer(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_NULL: return std::optional<std::int64_t>{};
        case SQLITE_INTEGER: return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
        default: return std::unexpected(column_type_error(stmt_, index));
    }
}

std::expected<std::optional<double>, ErrorSource> Statement::opt_real(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_NULL: return std::optional<double>{};
        // A column without REAL affinity can hold a whole number as an integer, so 2 is accepted
        // and read as 2.0. Beyond 2^53 the conversion may round.
        case SQLITE_INTEGER: return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, index)));
        case SQLITE_FLOAT: return std::optional<double>(sqlite3_column_double(stmt_, index));
        default: return std::unexpected(column_type_error(stmt_, index));
    }
}

}  // namespace vantu::stores
