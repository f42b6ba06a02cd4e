#include "stores/queries.hpp"

#include <fmt/format.h>

#include "vantu/types/text.hpp"

namespace vantu::stores {

std::string add_window(Where& where, PageRequest page) {
    std::string limit = where.add(SqlValue::integer(page.limit));
    std::string offset = where.add(SqlValue::integer(static_cast<std::int64_t>(page.offset)));
    return fmt::format(" LIMIT {} OFFSET {}", limit, offset);
}

void prefer_newest_first_scan(sqlite3* db, std::string_view table, Where& where, std::uint64_t total,
                              PageRequest page) {
    static constexpr std::string_view kIndexed = " WHERE namespace = ";
    if (!where.sql.starts_with(kIndexed)) return;
    // The largest rowid bounds the number of rows in the table.
    auto rows = Statement::prepare(db, fmt::format("SELECT MAX(rowid) FROM {}", table));
    if (!rows) return;
    auto has = rows->step();
    if (!has || !*has) return;
    auto table_rows = rows->opt_integer(0);
    if (!table_rows || !*table_rows || **table_rows <= 0) return;
    // Rows read by the scan: about (offset + limit) * rows / total; by the sort: total.
    long double wanted = static_cast<long double>(page.offset) + page.limit;
    long double scanned = wanted * static_cast<long double>(**table_rows) / static_cast<long double>(total);
    if (scanned < static_cast<long double>(total)) where.sql.replace(0, kIndexed.size(), " WHERE +namespace = ");
}

std::expected<std::int64_t, ErrorSource> execute(sqlite3* db, const char* sql, const std::vector<SqlValue>& params) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_params(*stmt, params); !b) return std::unexpected(b.error());
    return stmt->run();
}

std::expected<bool, ErrorSource> delete_by_id(sqlite3* db, std::string_view table, const char* soft_sql, bool soft,
                                              const std::string& id) {
    std::vector<SqlValue> params;
    std::string sql;
    if (soft) {
        std::int64_t now = now_micros();
        if (now < 0) return std::unexpected(ErrorSource::text("system time before Unix epoch"));
        sql = soft_sql;
        params = {SqlValue::integer(now), SqlValue::text(id)};
    } else {
        sql = fmt::format("DELETE FROM {} WHERE id = ?1", table);
        params = {SqlValue::text(id)};
    }
    auto changed = execute(db, sql.c_str(), params);
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
}

}  // namespace vantu::stores
