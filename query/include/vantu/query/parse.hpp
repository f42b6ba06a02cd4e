#pragma once

#include <expected>
#include <string_view>

#include "vantu/query/error.hpp"
#include "vantu/query/graph_query.hpp"

namespace vantu {

// MATCH pattern [WHERE cond] RETURN items [LIMIT n]
std::expected<GraphQuery, QueryError> parse_gql(std::string_view text);

// SELECT ?vars WHERE { triples } [LIMIT n]
std::expected<GraphQuery, QueryError> parse_sparql(std::string_view text);

// Sends texts that begin with "select" (any case) to the SPARQL parser and
// every other text to the GQL parser.
std::expected<GraphQuery, QueryError> parse_query(std::string_view text);

}  // namespace vantu
