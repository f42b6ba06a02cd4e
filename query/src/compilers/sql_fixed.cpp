/*
 * Builds one flat SELECT for a pattern whose edges are each a single hop. A first pass over the
 * pattern decides which table a node comes from, a second pass emits joins, conditions and
 * parameters in pattern order and records what its variables refer to. WHERE and RETURN are
 * resolved only after that, because they look variables up in those bindings. Any failing step
 * returns its error at once and the half-built lists are dropped.
 */
#include <algorithm>
#include <map>

#include "compilers/sql_common.hpp"
#include "vantu/types/try.hpp"

namespace vantu {

namespace {

using namespace sqlgen;

// Ties a query variable to the SQL alias that carries its rows. The kind decides which properties
// WHERE and RETURN accept for it.
struct Binding {
    std::string alias;
    RecordKind kind;
};
using Bindings = std::map<std::string, Binding, std::less<>>;

QueryError synthetic_variable_error(const std::string& name) {
    return QueryError::compile("variable '" + name +
                               "' names a synthetic observed_as_* edge, which cannot be used in WHERE or RETURN");
}

constexpr std::string_view kEntityWhereColumns[] = {"name", "kind", "entity_type", "namespace"};
constexpr std::string_view kEdgeWhereColumns[] = {"relation", "weight"};

// Gives the left side of a comparison. A property name becomes part of the SQL text as a column
// only after it is found in the list for its kind. For entities and notes other names are read
// from JSON through json_property, while events and edges have no such fallback and return an
// error that tells the valid names.
std::expected<std::string, QueryError> where_lhs(const Binding& b, const std::string& property) {
    const std::string column = b.alias + "." + property;
    switch (b.kind) {
        case RecordKind::Entity:
            if (contains(kEntityWhereColumns, property)) return column;
            return json_property(b.alias, property);
        case RecordKind::Note:
            if (contains(property_columns(RecordKind::Note), property)) return column;
            return json_property(b.alias, property);
        case RecordKind::Event:
            if (contains(property_columns(RecordKind::Event), property)) return column;
            return std::unexpected(QueryError::validation(
                "event property '" + property +
                "' not queryable; valid columns: id, namespace, verb, substrate, actor, kind, outcome, payload, "
                "duration_us, target_id, session_id, created_at"));
        case RecordKind::Edge:
        case RecordKind::Observation:
            if (contains(kEdgeWhereColumns, property)) return column;
            return std::unexpected(
                QueryError::validation("edge property '" + property + "' not queryable; use 'relation' or 'weight'"));
    }
    return column;
}

// Walks the condition tree depth first, left before right, so parameters are added in the order
// the comparisons are written.
std::expected<std::string, QueryError> property_filter_sql(const WhereExpr& w, const Bindings& bound,
                                                           std::vector<QueryParam>& params) {
    if (w.kind != WhereExpr::Kind::Comparison) {
        VANTU_LET(left, property_filter_sql(*w.left, bound, params));
        VANTU_LET(right, property_filter_sql(*w.right, bound, params));
        // AND needs no parentheses because it binds tighter than OR in SQL, and an OR brings its
        // own. For example, x AND (y OR z) keeps its grouping, and (x AND y) OR z becomes "(x AND
        // y OR z)".
        if (w.kind == WhereExpr::Kind::And) return left + " AND " + right;
        return "(" + left + " OR " + right + ")";
    }
    const auto& c = w.comparison;
    const auto it = bound.find(c.variable);
    if (it == bound.end())
        return std::unexpected(QueryError::compile("unknown variable '" + c.variable + "' in WHERE clause"));
    if (it->second.kind == RecordKind::Observation) return std::unexpected(synthetic_variable_error(c.variable));
    VANTU_LET(lhs, where_lhs(it->second, c.property));
    return comparison_sql(lhs, c, params);
}

}  // namespace

std::expected<CompiledQuery, QueryError> compile_fixed_length(const GraphQuery& query, const CompileOptions& options) {
    VANTU_TRY(check_options(options));
    const auto& pattern = query.pattern;
    if (pattern.empty()) return std::unexpected(QueryError::compile("empty pattern"));
    if (query.return_items.empty()) return std::unexpected(QueryError::compile("RETURN clause is empty"));

    // Roles: the node before a synthetic edge is an event, the node after it a note.
    std::vector<RecordKind> node_kind(pattern.size(), RecordKind::Entity);
    // This needs its own pass because node 0 is emitted before the edge at index 1 is reached, yet
    // its table depends on that edge. For a synthetic edge followed by a canonical one, the five
    // elements give the node kinds Event, Note and Entity at indexes 0, 2 and 4.
    for (std::size_t i = 1; i < pattern.size(); i += 2) {
        if (!has_synthetic(std::get<EdgePattern>(pattern[i]))) continue;
        // The event node must be the first node: a node entered through an
        // edge is joined as an entity or a note and has no event columns.
        if (i != 1)
            return std::unexpected(
                QueryError::compile("synthetic observed_as_* edges must start at the first node of the pattern"));
        node_kind[i - 1] = RecordKind::Event;
        // The bound check covers a pattern that ends in an edge. Patterns that come through
        // compile_query have passed validate_pattern and end in a node.
        if (i + 1 < pattern.size()) node_kind[i + 1] = RecordKind::Note;
    }

    std::vector<QueryParam> params;
    std::vector<std::string> from, joins, conditions;
    Bindings bound;
    auto ns_condition = [&](const std::string& alias) { add_namespace_condition(alias, options, params, conditions); };

    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (i % 2 == 0) {
            const auto& node = std::get<NodePattern>(pattern[i]);
            // Nodes sit at even indexes and edges at odd ones, so i / 2 numbers both. The edge at
            // index 3 becomes e1 and joins n1 to n2, which are the nodes at indexes 2 and 4.
            const std::string alias = "n" + std::to_string(i / 2);
            const RecordKind kind = node_kind[i];
            // Only the first node goes into FROM. Later nodes are joined by the edge in front of
            // them, so their turn in this loop adds just conditions and a binding.
            if (i == 0) from.push_back(std::string(kind == RecordKind::Event ? "events" : "entities") + " n0");
            if (kind == RecordKind::Event) {
                ns_condition(alias);
                if (node.kind) conditions.push_back(alias + ".kind = " + add_param(params, *node.kind));
                if (node.entity_type)
                    return std::unexpected(QueryError::compile("event nodes do not have an entity_type column"));
                if (!node.properties.empty())
                    return std::unexpected(QueryError::compile(
                        "event nodes do not support inline property filters; use a WHERE clause on verb, "
                        "outcome, or payload fields"));
            } else if (kind == RecordKind::Note) {
                conditions.push_back(alias + ".deleted_at IS NULL");
                ns_condition(alias);
                if (node.kind) conditions.push_back(alias + ".kind = " + add_param(params, *node.kind));
                if (node.entity_type)
                    return std::unexpected(
                        QueryError::compile("observed note targets do not have an entity_type column"));
                static constexpr std::string_view note_keys[] = {"content", "name"};
                VANTU_TRY(inline_properties(node, alias, note_keys, params, conditions));
            } else {
                VANTU_TRY(entity_conditions(node, alias, options, params, conditions));
            }
            if (node.variable) bound[*node.variable] = {alias, kind};
            continue;
        }

        const auto& edge = std::get<EdgePattern>(pattern[i]);
        const std::string e = "e" + std::to_string(i / 2);
        const std::string p = "n" + std::to_string(i / 2);
        const std::string q = "n" + std::to_string(i / 2 + 1);
        if (has_synthetic(edge)) {
            // has_synthetic has already matched, so this refuses lists that also hold a canonical
            // relation. The two sorts live in different tables, event_observations and
            // graph_edges, and one join cannot serve both.
            if (!std::all_of(edge.relations.begin(), edge.relations.end(),
                             [](const std::string& r) { return is_synthetic(r); }))
                return std::unexpected(QueryError::compile(
                    "cannot mix synthetic observed_as_* relations with canonical edge relations in a single edge "
                    "pattern"));
            if (edge.direction != PatternDirection::Outgoing)
                return std::unexpected(QueryError::compile(
                    "synthetic observed_as_* edges are always event \u2192 entity (outbound only)"));
            joins.push_back("JOIN event_observations " + e + " ON " + e + ".event_id = " + p + ".id");
            std::vector<std::string> roles;
            // The stored role is the relation name without its prefix: observed_as_candidate loses
            // 12 characters and is bound as "candidate". One role gives an equality test, several
            // give an IN list.
            for (const auto& r : edge.relations)
                roles.push_back(add_param(params, r.substr(std::string_view("observed_as_").size())));
            conditions.push_back(roles.size() == 1 ? e + ".role = " + roles.front()
                                                   : e + ".role IN (" + join(roles, ", ") + ")");
            // entity_id is matched against notes only in rows whose referent_kind is 'note', so a
            // row that refers to another kind of record cannot join a note by its id.
            joins.push_back("JOIN notes " + q + " ON " + q + ".id = " + e + ".entity_id AND " + e +
                            ".referent_kind = 'note'");
            // The variable is bound even though it cannot be used, so that WHERE and RETURN report
            // a synthetic edge instead of an unknown variable.
            if (edge.variable) bound[*edge.variable] = {e, RecordKind::Observation};
            continue;
        }

        const Hop hop = hop_sql(edge.direction, e, p + ".id");
        // The edge join has to come before the join of the next node, since that node's ON clause
        // uses hop.next, which is built from the edge alias. The edge must be live and meet the
        // namespace condition itself, apart from the nodes at its ends.
        joins.push_back("JOIN graph_edges " + e + " ON " + hop.join + " AND " + e + ".deleted_at IS NULL");
        ns_condition(e);
        joins.push_back(std::string("JOIN ") + (node_kind[i + 1] == RecordKind::Note ? "notes " : "entities ") + q +
                        " ON " + q + ".id = " + hop.next);
        if (auto rel = relation_condition(e, edge.relations, params); !rel.empty())
            conditions.push_back(std::move(rel));
        if (edge.variable) bound[*edge.variable] = {e, RecordKind::Edge};
    }

    if (query.where_clause) {
        VANTU_LET(filter, property_filter_sql(*query.where_clause, bound, params));
        // The whole filter becomes one entry in the list. An OR at its top is already in
        // parentheses, so joining the entries with AND does not change its meaning.
        conditions.push_back(std::move(filter));
    }

    Projection select;
    for (const auto& item : query.return_items) {
        const auto it = bound.find(item.variable);
        if (it == bound.end())
            return std::unexpected(QueryError::compile("unknown variable '" + item.variable + "' in RETURN clause"));
        const auto& [alias, kind] = it->second;
        if (kind == RecordKind::Observation) return std::unexpected(synthetic_variable_error(item.variable));
        // A bare variable expands to the whole_columns of its kind, and each output name is the
        // variable, an underscore and the column's suffix. With a property, a.name comes out as
        // a_name.
        if (!item.property) {
            for (const auto column : whole_columns(kind))
                VANTU_TRY(select.add(alias + "." + std::string(column),
                                     item.variable + "_" + std::string(whole_suffix(column))));
            continue;
        }
        const auto valid = property_columns(kind);
        // RETURN is stricter than WHERE here: the property must be a listed column, with no
        // fallback to JSON for entities or notes.
        if (!contains(valid, *item.property)) {
            std::vector<std::string> names(valid.begin(), valid.end());
            return std::unexpected(QueryError::compile("unknown " + std::string(kind_name(kind)) + " property '" +
                                                       *item.property +
                                                       "' in RETURN projection. Valid: " + join(names, ", ")));
        }
        VANTU_TRY(select.add(alias + "." + *item.property, item.variable + "_" + *item.property));
    }

    // row_count receives params, so it has to run before they are moved into the result.
    VANTU_LET(limit, row_count(query, options, params));
    CompiledQuery out;
    // The joins keep pattern order, so an ON clause refers only to its own alias and to aliases
    // introduced before it.
    out.sql = "SELECT " + select.sql() + " FROM " + join(from, ", ") + " " + join(joins, " ") + " WHERE " +
              join(conditions, " AND ") + " LIMIT " + limit;
    out.params = std::move(params);
    out.return_items = query.return_items;
    return out;
}

}  // namespace vantu
