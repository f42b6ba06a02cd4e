/*
 * Entry point that checks a query, brings its relation names into canonical form and picks a
 * compiler for it. validate_pattern runs before either compiler, which lets them rely on strict
 * node and edge alternation, hop ranges within the cap and no repeated node or edge variable. It
 * changes the query it is given, so compile_query works on a copy and the caller's query stays as
 * it was.
 */
#include <algorithm>
#include <set>

#include "compilers/sql_common.hpp"
#include "vantu/types/try.hpp"
#include "vantu/types/enums.hpp"

namespace vantu {

namespace {

using namespace sqlgen;

// Used for both inline node properties and WHERE comparisons, so query text cannot filter on the
// namespace by either way.
const char* const kNamespaceFromOptions = "namespace is set by CompileOptions, not query text";

// Replaces the name in place with the spelling of the parsed enum value. On failure the name is
// left unchanged.
std::expected<void, QueryError> canonical_relation(std::string& name) {
    auto rel = edge_relation_from_str(name);
    if (!rel) return std::unexpected(QueryError::validation(rel.error().to_string()));
    name = std::string(as_str(*rel));
    return {};
}

std::expected<void, QueryError> validate_edge(EdgePattern& edge) {
    for (auto& rel : edge.relations) {
        // Synthetic names are not in the canonical set, so they are checked against their own list
        // and kept as written. A name with the prefix but an unknown ending is an error and does
        // not fall through to the canonical lookup.
        if (rel.starts_with("observed_as_")) {
            if (!is_synthetic(rel))
                return std::unexpected(
                    QueryError::validation("unknown synthetic relation '" + rel +
                                           "'; valid synthetic relations: observed_as_candidate, observed_as_selected, "
                                           "observed_as_target, observed_as_signal"));
            continue;
        }
        VANTU_TRY(canonical_relation(rel));
    }
    const auto min = std::to_string(edge.min_hops), max = std::to_string(edge.max_hops);
    if (edge.min_hops == 0)
        return std::unexpected(
            QueryError::unsupported("zero-hop ranges (min_hops = 0) not yet supported; use a minimum of 1 hop"));
    if (edge.min_hops > edge.max_hops)
        return std::unexpected(QueryError::validation("invalid hop range: min " + min + " > max " + max));
    const auto cap = std::to_string(kDepthCap);
    // This test must precede the one on max_hops. The minimum is no larger than the maximum here,
    // so a minimum above the cap would otherwise be reported as a maximum that is too large.
    if (edge.min_hops > kDepthCap)
        return std::unexpected(QueryError::unsupported("minimum hop count " + min + " exceeds depth cap " + cap));
    if (edge.max_hops > kDepthCap)
        return std::unexpected(QueryError::invalid_input("max_hops " + max + " exceeds the depth cap of " + cap +
                                                         "; reduce the range or use a smaller bound"));
    return {};
}

std::expected<void, QueryError> validate_where(WhereExpr& w, const std::set<std::string>& edge_vars) {
    if (w.kind != WhereExpr::Kind::Comparison) {
        VANTU_TRY(validate_where(*w.left, edge_vars));
        return validate_where(*w.right, edge_vars);
    }
    auto& c = w.comparison;
    if (c.property == "namespace") return std::unexpected(QueryError::validation(kNamespaceFromOptions));
    // Only text compared with an edge variable's relation is rewritten. A node may have a property
    // of the same name, and its value has to stay as written.
    if (c.property == "relation" && edge_vars.contains(c.variable))
        if (auto* text = std::get_if<std::string>(&c.value)) VANTU_TRY(canonical_relation(*text));
    return {};
}

}  // namespace

std::expected<void, QueryError> validate_pattern(GraphQuery& query) {
    auto& pattern = query.pattern;
    // An odd count also rules out an empty pattern, and with the alternation check below it means
    // that a pattern begins and ends with a node.
    if (pattern.size() % 2 == 0)
        return std::unexpected(
            QueryError::validation("pattern must alternate Node, Edge, Node, \u2026 (even element count is invalid)"));
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool want_node = i % 2 == 0;
        if (std::holds_alternative<NodePattern>(pattern[i]) != want_node)
            return std::unexpected(QueryError::validation(
                "pattern must alternate Node, Edge, Node, \u2026 (wrong element type at position)"));
    }

    std::set<std::string> node_vars, edge_vars;
    for (const auto& el : pattern) {
        if (const auto* n = std::get_if<NodePattern>(&el)) {
            // insert reports false for a name already present. If a repeat were let through, the
            // later node would replace the earlier one in the bindings, and the SQL would not
            // require the two to be the same entity.
            if (n->variable && !node_vars.insert(*n->variable).second)
                return std::unexpected(QueryError::unsupported(
                    "repeated node variable '" + *n->variable +
                    "' (cycle / self-reachability requires alias-equality predicates not yet implemented)"));
        } else {
            const auto& e = std::get<EdgePattern>(el);
            if (e.variable && !edge_vars.insert(*e.variable).second)
                return std::unexpected(
                    QueryError::unsupported("repeated edge variable '" + *e.variable + "' not supported"));
        }
    }

    for (auto& el : pattern) {
        if (auto* e = std::get_if<EdgePattern>(&el)) {
            VANTU_TRY(validate_edge(*e));
        } else if (std::get<NodePattern>(el).properties.contains("namespace")) {
            return std::unexpected(QueryError::validation(kNamespaceFromOptions));
        }
    }

    // This comes last because it needs the complete set of edge variables.
    if (query.where_clause) VANTU_TRY(validate_where(*query.where_clause, edge_vars));
    return {};
}

std::expected<CompiledQuery, QueryError> compile_query(const GraphQuery& query, const CompileOptions& options) {
    // Checked before validation, which would otherwise report an empty pattern as an even element
    // count.
    if (query.pattern.empty()) return std::unexpected(QueryError::compile("empty pattern"));
    GraphQuery copy = query;
    VANTU_TRY(validate_pattern(copy));
    // One edge with a maximum above 1 sends the whole pattern to the variable-length compiler,
    // which refuses it if it has more than one edge. A range of 1 to 1 counts as fixed.
    const bool variable_length = std::any_of(copy.pattern.begin(), copy.pattern.end(), [](const PatternElement& el) {
        const auto* e = std::get_if<EdgePattern>(&el);
        return e && e->max_hops > 1;
    });
    return variable_length ? compile_variable_length(copy, options) : compile_fixed_length(copy, options);
}

}  // namespace vantu
