// Statement work shared by the note and entity stores: reading rows into
// records, a counted page, and deletion by identifier.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stores/binding.hpp"
#include "vantu/storage/store_types.hpp"
#include "vantu/types/uuid.hpp"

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

// The first row of the query, or nothing.
template <class T>
std::expected<std::optional<T>, ErrorSource> query_first(sqlite3* db, const std::string& sql,
                                                         const std::vector<SqlValue>& params, RowReader<T> read) {
    auto rows = query_rows<T>(db, sql, params, read);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<T>{};
    return std::optional<T>(std::move(rows->front()));
}

// The live row with that identifier text, or nothing.
template <class T>
std::expected<std::optional<T>, ErrorSource> query_by_id(sqlite3* db, std::string_view table, std::string_view columns,
                                                         const std::string& id, RowReader<T> read) {
    return query_first<T>(db,
                          std::string("SELECT ").append(columns).append(" FROM ").append(table).append(
                              " WHERE id = ?1 AND deleted_at IS NULL"),
                          {SqlValue::text(id)}, read);
}

// Identifiers bound per statement by `query_ids_in_chunks`.
inline constexpr std::size_t kIdChunk = 500;

// Runs `head` + "(?k, ...)" + `tail` over the ids, at most `kIdChunk` of them
// per statement, the values of `fixed` bound first, and reads every row.
template <class T>
std::expected<std::vector<T>, ErrorSource> query_ids_in_chunks(sqlite3* db, std::string_view head,
                                                               const std::vector<SqlValue>& fixed,
                                                               std::span<const Uuid> ids, std::string_view tail,
                                                               RowReader<T> read) {
    std::vector<T> out;
    for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
        const std::size_t end = std::min(ids.size(), start + kIdChunk);
        std::string sql(head);
        sql += '(';
        std::vector<SqlValue> params = fixed;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) sql += ", ";
            sql += '?';
            sql += std::to_string(params.size() + 1);
            params.push_back(SqlValue::text(format_uuid(ids[i])));
        }
        sql += ')';
        sql += tail;
        auto rows = query_rows<T>(db, sql, params, read);
        if (!rows) return std::unexpected(rows.error());
        for (auto& row : *rows) out.push_back(std::move(row));
    }
    return out;
}

// Reads a row of "id, name, kind, deleted_at" into a label.
std::expected<RecordLabel, ErrorSource> read_label_row(const Statement& row);

// Appends " LIMIT ?{n+1} OFFSET ?{n+2}" with their values to the WHERE's values.
std::string add_window(Where& where, PageRequest page);

inline constexpr std::string_view kNewestFirst = " ORDER BY created_at DESC";

// Reads the page under `where` in `order`; with `page.with_total` first counts
// every row under the same conditions into the page's total. The two
// statements run without a transaction.
template <class T>
std::expected<Page<T>, ErrorSource> query_page(sqlite3* db, std::string_view table, std::string_view columns,
                                               Where where, std::string_view order, PageRequest page,
                                               RowReader<T> read) {
    std::optional<std::uint64_t> total;
    if (page.with_total) {
        auto counted =
            count_rows(db, std::string("SELECT COUNT(*) FROM ").append(table).append(where.sql), where.params);
        if (!counted) return std::unexpected(counted.error());
        total = *counted;
        // Past the last match there is nothing to read.
        if (*total == 0 || page.offset >= *total) return Page<T>{{}, total};
    }
    if (page.limit == 0) return Page<T>{{}, total};
    std::string window = add_window(where, page);
    auto items = query_rows<T>(
        db,
        std::string("SELECT ").append(columns).append(" FROM ").append(table).append(where.sql).append(order).append(
            window),
        where.params, read);
    if (!items) return std::unexpected(items.error());
    return Page<T>{std::move(*items), total};
}

// The live rows of one kind of record ("entities", "notes" or "edges") in the
// namespace, as the write triggers count them; nothing when the database
// keeps no counts (a schema the migrations have not brought up to date).
std::expected<std::optional<std::uint64_t>, ErrorSource> live_record_count(sqlite3* db, std::string_view namespace_,
                                                                           std::string_view record);

// The count under `where` as "SELECT COUNT(*) FROM {table}{where}", unless the
// conditions are only the namespace's live rows and the kept count answers.
std::expected<std::uint64_t, ErrorSource> count_live_or_rows(sqlite3* db, std::string_view namespace_,
                                                             std::string_view record, bool whole_namespace,
                                                             std::string_view table, const Where& where);

// The stored identifiers of `table` in the namespace that begin with
// `id_start` (lower-cased; stored identifiers are lower case), in identifier
// order, at most `limit`: a range of the identifier key ("id >= lo AND id <
// hi"), never a scan of the namespace. `live_only` keeps rows without
// `deleted_at`; `namespace_leads_key` says that the key is (namespace, id).
std::expected<std::vector<std::string>, ErrorSource> ids_in_prefix_range(sqlite3* db, std::string_view table,
                                                                         bool live_only, bool namespace_leads_key,
                                                                         std::string_view namespace_,
                                                                         std::string_view id_start,
                                                                         std::uint32_t limit);

// Runs one statement that yields no rows; the number of rows it changed.
std::expected<std::int64_t, ErrorSource> execute(sqlite3* db, const char* sql, const std::vector<SqlValue>& params);

// Soft: reads the clock (refusing a time before the Unix epoch) and runs
// `soft_sql` with ?1 = now and ?2 = the id; hard: runs "DELETE FROM {table}
// WHERE id = ?1". True when a row changed.
std::expected<bool, ErrorSource> delete_by_id(sqlite3* db, std::string_view table, const char* soft_sql, bool soft,
                                              const std::string& id);

}  // namespace vantu::stores
