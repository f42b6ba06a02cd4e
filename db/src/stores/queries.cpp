#include "stores/queries.hpp"

#include <fmt/format.h>

#include "vantu/types/text.hpp"

namespace vantu::stores {

std::string add_window(Where& where, PageRequest page) {
    std::string limit = where.add(SqlValue::integer(page.limit));
    std::string offset = where.add(SqlValue::integer(static_cast<std::int64_t>(page.offset)));
    return fmt::format(" LIMIT {} OFFSET {}", limit, offset);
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
