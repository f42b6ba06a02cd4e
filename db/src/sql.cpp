#include "vantu/db/sql.hpp"

#include <cstdio>


namespace vantu {

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string SqlValue::debug() const {
    switch (kind()) {
        case Kind::Null: return "Null";
        case Kind::Bool: return *as_bool() ? "Bool(true)" : "Bool(false)";
        case Kind::Integer: return "Integer(" + std::to_string(*as_integer()) + ")";
        case Kind::Float: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", *as_float());
            return std::string("Float(") + buf + ")";
        }
        case Kind::Text: return "Text(" + quoted(*as_text()) + ")";
        case Kind::Blob: {
            std::string out = "Blob([";
            for (std::size_t i = 0; i < as_blob()->size(); ++i) {
                if (i) out += ", ";
                out += std::to_string((*as_blob())[i]);
            }
            return out + "])";
        }
        case Kind::Json: {
            std::string text;
            try {
                text = as_json()->dump();
            } catch (const std::exception&) {
            }
            return "Json(" + text + ")";
        }
        case Kind::Uuid: return "Uuid(" + format_uuid(*as_uuid()) + ")";
        case Kind::Timestamp:
            return "Timestamp(" + std::to_string(as_timestamp()->time_since_epoch().count()) + "ns)";
    }
    return {};
}

const SqlValue* SqlRow::get(std::string_view name) const {
    for (const auto& [n, v] : columns) {
        if (n == name) return &v;
    }
    return nullptr;
}

SqlResult<std::optional<SqlValue>> SqlReader::query_scalar(SqlStatement statement) {
    auto row = query_row(std::move(statement));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->columns.empty()) return std::optional<SqlValue>();
    return std::optional<SqlValue>(std::move((*row)->columns.front().second));
}

SqlResult<std::vector<SqlRow>> SqlReader::explain_query_plan(SqlStatement statement) {
    statement.sql = "EXPLAIN QUERY PLAN " + statement.sql;
    return query_all(std::move(statement));
}

}  // namespace vantu
