/*
 * Renders SQL values as tagged text, finds a row's column by name, and builds the scalar and query
 * plan helpers on the reader's query_row and query_all.
 */
#include "vantu/db/sql.hpp"

#include "vantu/types/text.hpp"

namespace vantu {

std::string SqlValue::debug() const {
    switch (kind()) {
        case Kind::Null: return "Null";
        case Kind::Bool: return *as_bool() ? "Bool(true)" : "Bool(false)";
        case Kind::Integer: return "Integer(" + std::to_string(*as_integer()) + ")";
        case Kind::Float: return "Float(" + format_float(*as_float()) + ")";
        case Kind::Text:
            // Dumping through JSON quotes and escapes the text. The replace handler puts U+FFFD in
            // place of invalid UTF-8, where the default handler would throw.
            return "Text(" + nlohmann::json(*as_text()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                   ")";
        case Kind::Blob: {
            std::string out = "Blob([";
            for (std::size_t i = 0; i < as_blob()->size(); ++i) {
                if (i) out += ", ";
                out += std::to_string((*as_blob())[i]);
            }
            return out + "])";
        }
        case Kind::Json:
            return "Json(" + as_json()->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
        case Kind::Uuid: return "Uuid(" + format_uuid(*as_uuid()) + ")";
        case Kind::Timestamp: return "Timestamp(" + std::to_string(as_timestamp()->time_since_epoch().count()) + "ns)";
    }
    return {};
}

// With duplicate column names the first one wins. The pointer refers into this row and is valid
// only as long as its columns are unchanged.
const SqlValue* SqlRow::get(std::string_view name) const {
    for (const auto& [n, v] : columns) {
        if (n == name) return &v;
    }
    return nullptr;
}

SqlResult<std::optional<SqlValue>> SqlReader::query_scalar(SqlStatement statement) {
    auto row = query_row(std::move(statement));
    if (!row) return std::unexpected(std::move(row.error()));
    // No row and a row without columns both give an empty optional, not an error.
    if (!*row || (*row)->columns.empty()) return std::optional<SqlValue>();
    return std::optional<SqlValue>(std::move((*row)->columns.front().second));
}

SqlResult<std::vector<SqlRow>> SqlReader::explain_query_plan(SqlStatement statement) {
    statement.sql = "EXPLAIN QUERY PLAN " + statement.sql;
    return query_all(std::move(statement));
}

}  // namespace vantu
