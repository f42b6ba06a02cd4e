#include "vantu/runtime/prefix.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "vantu/db/sql.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu {

namespace {

struct PrefixTable {
    std::string_view table;
    bool live_only;
};

constexpr PrefixTable kPrefixTables[] = {
    {"entities", true},
    {"notes", true},
    {"events", false},
    {"graph_edges", false},
};

}  // namespace

bool is_hex_prefix(std::string_view text) {
    if (text.size() < 8) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::expected<std::optional<Uuid>, RuntimeError> find_record_by_prefix(const Runtime& runtime,
                                                                       std::string_view namespace_,
                                                                       std::string_view prefix,
                                                                       std::string_view id_start) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(reader.error()));
    const std::string pattern = fmt::format("{}%", id_start);
    std::vector<std::string> found;
    for (const auto& t : kPrefixTables) {
        SqlStatement stmt{fmt::format("SELECT id FROM {} WHERE id LIKE ?1 AND namespace = ?2{} LIMIT 2", t.table,
                                      t.live_only ? " AND deleted_at IS NULL" : ""),
                          {SqlValue::text(pattern), SqlValue::text(std::string(namespace_))},
                          std::string("resolve_prefix")};
        auto rows = (*reader)->query_all(std::move(stmt));
        if (!rows) {
            if (rows.error().to_string().find("no such table") != std::string::npos) continue;
            return std::unexpected(RuntimeError(rows.error()));
        }
        for (const auto& row : *rows) {
            if (row.size() == 0) continue;
            if (const std::string* id = row[0].as_text()) found.push_back(*id);
        }
        if (found.size() > 1) break;
    }
    if (found.empty()) return std::optional<Uuid>{};
    if (found.size() == 1) {
        auto id = parse_uuid_any_form(found[0]);
        if (!id) return std::unexpected(RuntimeError::internal(fmt::format("stored UUID is invalid: {}", id.error())));
        return std::optional<Uuid>(*id);
    }
    std::vector<Uuid> ids;
    for (const auto& text : found) {
        if (auto id = parse_uuid_any_form(text)) ids.push_back(*id);
    }
    return std::unexpected(RuntimeError(RuntimeError::AmbiguousPrefix{std::string(prefix), std::move(ids)}));
}

}  // namespace vantu
