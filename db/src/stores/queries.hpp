// Statement work shared by the note and entity stores: reading rows into
// records, a counted page, and deletion by identifier.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/binding.hpp"
#include "vantu/storage/store_types.hpp"

namespace vantu::stores {

template <class T>
using RowReader = std::expected<T, ErrorSource> (*)(const Statement&);

// Every row of the statement, in order; the first row that fails to read fails all.
template <class T>
std::expected<std::vector<T>, ErrorSource> read_all(Statement& stmt, RowReader<T> read) {
    std::vector<T> out;
    for (;;) {
        auto has = stmt.step();
        if (!has) return std::unexpected(has.error());
        if (!*has) return out;
        auto row = read(stmt);
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

template <class T>
std::expected<std::vector<T>, ErrorSource> query_rows(sqlite3* db, const std::string& sql,
                                                      const std::vector<SqlValue>& params, RowReader<T> read) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_params(*stmt, params); !b) return std::unexpected(b.error());
    return read_all(*stmt, read);
}

// The live row with that identifier text, or nothing.
template <class T>
std::expected<std::optional<T>, ErrorSource> query_by_id(sqlite3* db, std::string_view table,
                                                         std::string_view columns, const std::string& id,
                                                         RowReader<T> read) {
    auto rows = query_rows<T>(
        db, std::string("SELECT ").append(columns).append(" FROM ").append(table).append(
                " WHERE id = ?1 AND deleted_at IS NULL"),
        {SqlValue::text(id)}, read);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<T>{};
    return std::optional<T>(std::move(rows->front()));
}

// Appends " LIMIT ?{n+1} OFFSET ?{n+2}" with their values to the WHERE's values.
std::string add_window(Where& where, PageRequest page);

inline constexpr std::string_view kNewestFirst = " ORDER BY created_at DESC";

// For a page in `kNewestFirst` order: when walking the table's created_at
// index and skipping rows of other namespaces is estimated to read fewer rows
// than sorting all `total` matches (a namespace holding most of the table),
// keeps SQLite off the namespace index for this statement. The rows and their
// order stay the same.
void prefer_newest_first_scan(sqlite3* db, std::string_view table, Where& where, std::uint64_t total,
                              PageRequest page);

// Counts the rows under `where` (the total), then reads the page under the same
// conditions in `order`. The two statements run without a transaction.
template <class T>
std::expected<Page<T>, ErrorSource> query_page(sqlite3* db, std::string_view table, std::string_view columns,
                                               Where where, std::string_view order, PageRequest page,
                                               RowReader<T> read) {
    auto total = count_rows(db, std::string("SELECT COUNT(*) FROM ").append(table).append(where.sql), where.params);
    if (!total) return std::unexpected(total.error());
    // Past the last match there is nothing to read.
    if (*total == 0 || page.limit == 0 || page.offset >= *total) return Page<T>{{}, *total};
    if (order == kNewestFirst) prefer_newest_first_scan(db, table, where, *total, page);
    std::string window = add_window(where, page);
    auto items = query_rows<T>(db,
                               std::string("SELECT ")
                                   .append(columns)
                                   .append(" FROM ")
                                   .append(table)
                                   .append(where.sql)
                                   .append(order)
                                   .append(window),
                               where.params, read);
    if (!items) return std::unexpected(items.error());
    return Page<T>{std::move(*items), *total};
}

// Runs one statement that yields no rows; the number of rows it changed.
std::expected<std::int64_t, ErrorSource> execute(sqlite3* db, const char* sql, const std::vector<SqlValue>& params);

// Soft: reads the clock (refusing a time before the Unix epoch) and runs
// `soft_sql` with ?1 = now and ?2 = the id; hard: runs "DELETE FROM {table}
// WHERE id = ?1". True when a row changed.
std::expected<bool, ErrorSource> delete_by_id(sqlite3* db, std::string_view table, const char* soft_sql, bool soft,
                                              const std::string& id);

}  // namespace vantu::stores
