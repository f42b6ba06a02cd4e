#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantu/query/error.hpp"
#include "vantu/query/graph_query.hpp"

namespace vantu {

// One bound value of a compiled statement: null, integer, real, text or blob.
using QueryParam = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

struct CompileOptions {
    // Every node and edge row must lie in one of these; must not be empty.
    std::vector<std::string> namespaces;
    // Row cap, and the row count when the query has no LIMIT.
    std::uint64_t limit = 500;
};

struct CompiledQuery {
    std::string sql;                       // one SELECT statement
    std::vector<QueryParam> params;        // params[i] binds to ?{i+1}
    std::vector<ReturnItem> return_items;  // copy of the query's RETURN items
    std::vector<std::string> warnings;     // always empty; passed on by the caller
};

// Most hops one edge may span.
inline constexpr std::uint64_t kDepthCap = 10;

// Validates a copy of the query and compiles it to one parameterised
// SQLite statement over the graph tables.
std::expected<CompiledQuery, QueryError> compile_query(const GraphQuery& query, const CompileOptions& options);

// Checks the pattern, WHERE and hop ranges; rewrites relation names to their
// canonical form.
std::expected<void, QueryError> validate_pattern(GraphQuery& query);

// Patterns in which every edge spans exactly one hop: a chain of joins.
std::expected<CompiledQuery, QueryError> compile_fixed_length(const GraphQuery& query, const CompileOptions& options);

// start -[*min..max]-> end: a recursive walk.
std::expected<CompiledQuery, QueryError> compile_variable_length(const GraphQuery& query,
                                                                 const CompileOptions& options);

// " AND {alias}.namespace = ?n" or " AND {alias}.namespace IN (?a, ?b)";
// empty for no namespaces. Appends the namespaces to `params`.
std::string namespace_condition(std::string_view alias, const std::vector<std::string>& namespaces,
                                std::vector<QueryParam>& params);

}  // namespace vantu
