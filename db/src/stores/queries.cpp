/*
 * Builds and runs the SQLite statements behind paging, counting, prefix lookup and deletion of
 * stored records. Conditions and their values gather in a `Where` or a parameter list, and the
 * number in a placeholder has to match the position of its value there. Table names are formatted
 * into the text because SQLite cannot bind an identifier. A failed step ends its function early
 * and comes back as the error half of `std::expected`.
 */
#include "stores/queries.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantu/types/text.hpp"

namespace vantu::stores {

std::string add_window(Where& where, PageRequest page) {
    // The limit goes in before the offset, so two values already in `where` give " LIMIT ?3 OFFSET
    // ?4". A count over the same conditions has to run before this, as in `query_page`, or its
    // values would include two that its SQL has no placeholder for.
    std::string limit = where.add(SqlValue::integer(page.limit));
    std::string offset = where.add(SqlValue::integer(static_cast<std::int64_t>(page.offset)));
    return fmt::format(" LIMIT {} OFFSET {}", limit, offset);
}

std::expected<RecordLabel, ErrorSource> read_label_row(const Statement& row) {
    RecordLabel label;
    std::string id;
    std::optional<std::int64_t> deleted_at;
    RowFields fields(row);
    // The numbers follow the column order of the SELECT. The reads chain, and the error is looked
    // at once after the last of them.
    fields.text(0, id).opt_text(1, label.name).text(2, label.kind).opt_integer(3, deleted_at);
    if (fields.error) return std::unexpected(std::move(*fields.error));
    auto parsed = uuid_column(id);
    // An identifier that does not parse fails this row, and through `read_all` the whole query.
    if (!parsed) return std::unexpected(parsed.error());
    label.id = *parsed;
    label.deleted = deleted_at.has_value();
    return label;
}

std::expected<std::optional<std::uint64_t>, ErrorSource> live_record_count(sqlite3* db, std::string_view namespace_,
                                                                           std::string_view record) {
    auto stmt = Statement::prepare(db, "SELECT live FROM record_counts WHERE namespace = ?1 AND record = ?2");
    // Only a database without the counts table fails to prepare this.
    if (!stmt) return std::optional<std::uint64_t>{};
    if (auto b = stmt->bind_text(1, namespace_); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_text(2, record); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // No row is an answer, zero. The empty optional above means that no count is kept.
    if (!*row) return std::optional<std::uint64_t>(0);
    auto n = stmt->integer(0);
    if (!n) return std::unexpected(n.error());
    // Without the clamp a stored -1 would turn into 18446744073709551615.
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0)));
}

std::expected<std::uint64_t, ErrorSource> count_live_or_rows(sqlite3* db, std::string_view namespace_,
                                                             std::string_view record, bool whole_namespace,
                                                             std::string_view table, const Where& where) {
    // `whole_namespace` is the caller's word that `where` adds no further condition; it is not
    // checked here, and a narrower `where` would get too large a count.
    if (whole_namespace) {
        auto kept = live_record_count(db, namespace_, record);
        if (!kept) return std::unexpected(kept.error());
        // This tests whether a count is present, not its value, so a kept 0 is returned without
        // counting rows.
        if (*kept) return **kept;
    }
    return count_rows(db, std::string("SELECT COUNT(*) FROM ").append(table).append(where.sql), where.params);
}

namespace {

std::expected<std::string, ErrorSource> read_prefix_id_row(const Statement& row) { return row.text(0); }

}  // namespace

std::expected<std::vector<std::string>, ErrorSource> ids_in_prefix_range(sqlite3* db, std::string_view table,
                                                                         bool live_only, bool namespace_leads_key,
                                                                         std::string_view namespace_,
                                                                         std::string_view id_start,
                                                                         std::uint32_t limit) {
    std::string low = ascii_lower(id_start);
    // The smallest text above every text that begins with `low`: its last
    // byte raised by one (identifier characters are far below 0x7f).
    std::string high = low;
    // An empty prefix has no last byte to raise, so the bound is set above all identifier
    // characters and the range takes in every identifier.
    if (high.empty()) {
        high = "\x7f";
    } else {
        // "3f" gives the range from "3f" up to but not including "3g"; "a9" gives "a:", since ':'
        // follows '9' in ASCII.
        high.back() = static_cast<char>(high.back() + 1);
    }
    // "+namespace" keeps the planner on the identifier key rather than the
    // namespace's index, which would visit every row of the namespace.
    const std::string sql =
        fmt::format("SELECT id FROM {} WHERE id >= ?1 AND id < ?2 AND {}namespace = ?3{} ORDER BY id LIMIT ?4", table,
                    namespace_leads_key ? "" : "+", live_only ? " AND deleted_at IS NULL" : "");
    return query_rows<std::string>(db, sql,
                                   {SqlValue::text(std::move(low)), SqlValue::text(std::move(high)),
                                    SqlValue::text(std::string(namespace_)), SqlValue::integer(limit)},
                                   read_prefix_id_row);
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
        // There is no condition on `deleted_at`, so this also removes a row that was soft-deleted
        // before.
        sql = fmt::format("DELETE FROM {} WHERE id = ?1", table);
        params = {SqlValue::text(id)};
    }
    auto changed = execute(db, sql.c_str(), params);
    if (!changed) return std::unexpected(changed.error());
    // An unknown identifier changes 0 rows and gives false, not an error. Whether a second soft
    // deletion counts as a change depends on the conditions in `soft_sql`.
    return *changed > 0;
}

}  // namespace vantu::stores
