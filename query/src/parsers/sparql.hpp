#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantu/query/error.hpp"
#include "vantu/query/graph_query.hpp"

namespace vantu {

// One triple of a SPARQL WHERE block, as written.
struct SparqlTriple {
    struct KindPredicate {};
    struct RelationPredicate {
        std::string name;
        std::uint64_t min_hops = 1;
        std::uint64_t max_hops = 1;
    };
    struct Variable {
        std::string name;
    };
    struct Kind {
        std::string name;  // lower-cased
    };

    std::string subject;
    std::variant<KindPredicate, RelationPredicate> predicate;
    std::variant<Variable, Kind, std::string, double> object;
};

// Turns the triples of one WHERE block into a single-path graph pattern.
std::expected<GraphQuery, QueryError> sparql_triples_to_path(const std::vector<SparqlTriple>& triples,
                                                             const std::vector<std::string>& select_variables,
                                                             std::optional<std::uint64_t> limit);

}  // namespace vantu
