/*
 * Compiles a single start, edge, end pattern with a hop range into a recursive query named
 * traverse. Its first member takes one hop from each matching start entity, and its step members
 * extend those rows by one hop until the depth bound. The outer SELECT then joins the entity that
 * each walk has reached and filters on it. WHERE is split to fit this: conditions on the start
 * variable limit where walks begin, and conditions on the end variable are tested only on finished
 * rows. Placeholder texts built once are pasted into several members.
 */
#include <cstdint>
#include <limits>

#include "compilers/sql_common.hpp"
#include "vantu/types/try.hpp"

namespace vantu {

namespace {

using namespace sqlgen;

// Start and end variables of the walk and the lists their conditions go to.
struct Endpoints {
    // Both members are references into the query's nodes, so an Endpoints value must not outlive
    // the query. A node without a variable matches no name.
    const std::optional<std::string>& start;
    const std::optional<std::string>& end;

    bool is_start(const std::string& v) const { return start && *start == v; }
    bool is_end(const std::string& v) const { return end && *end == v; }
};

// Tells whether any comparison below this point uses the variable. An unnamed endpoint gives
// false, so it can never make an OR count as spanning both ends.
bool names(const WhereExpr& w, const std::optional<std::string>& var) {
    if (!var) return false;
    if (w.kind == WhereExpr::Kind::Comparison) return w.comparison.variable == *var;
    return names(*w.left, var) || names(*w.right, var);
}

// Finds an OR at any depth whose branches together name both endpoints. Such a group cannot be
// split, because its halves would be tested in different parts of the query. With start a and end
// b, "a.name = 'x' AND b.name = 'y'" passes, while the same two tests joined by OR do not.
bool or_spans_both(const WhereExpr& w, const Endpoints& ends) {
    if (w.kind == WhereExpr::Kind::Comparison) return false;
    if (w.kind == WhereExpr::Kind::Or && names(w, ends.start) && names(w, ends.end)) return true;
    return or_spans_both(*w.left, ends) || or_spans_both(*w.right, ends);
}

constexpr std::string_view kEndpointColumns[] = {"entity_type", "name", "kind"};

// SQL of one comparison or OR group; sets `on_start` from its variables.
std::expected<std::string, QueryError> condition_sql(const WhereExpr& w, const Endpoints& ends,
                                                     std::vector<QueryParam>& params, bool& on_start) {
    // Both sides write on_start and the last comparison visited wins. That is correct only because
    // or_spans_both has refused mixed groups before this runs. An AND gets here only from inside
    // an OR, since split_where takes the outer ones apart.
    if (w.kind != WhereExpr::Kind::Comparison) {
        VANTU_LET(left, condition_sql(*w.left, ends, params, on_start));
        VANTU_LET(right, condition_sql(*w.right, ends, params, on_start));
        if (w.kind == WhereExpr::Kind::And) return left + " AND " + right;
        return "(" + left + " OR " + right + ")";
    }
    const auto& c = w.comparison;
    if (!ends.is_start(c.variable) && !ends.is_end(c.variable))
        return std::unexpected(
            QueryError::compile("variable '" + c.variable +
                                "' in WHERE not supported in variable-length pattern (only start/end node variables)"));
    on_start = ends.is_start(c.variable);
    // The alias s exists in the first member and r in the outer SELECT, so the alias chosen here
    // must agree with the list that split_where picks from on_start.
    const std::string alias = on_start ? "s" : "r";
    std::string lhs;
    if (contains(kEndpointColumns, c.property)) {
        lhs = alias + "." + c.property;
    } else {
        VANTU_LET(json, json_property(alias, c.property));
        lhs = std::move(json);
    }
    return comparison_sql(lhs, c, params);
}

// Breaks the ANDs at the top of the tree into separate conditions and files each under its
// endpoint. With start a and end b, "a.name = 'x' AND (b.kind = 'p' OR b.kind = 'q')" puts one
// entry in each list.
std::expected<void, QueryError> split_where(const WhereExpr& w, const Endpoints& ends, std::vector<QueryParam>& params,
                                            std::vector<std::string>& start_list, std::vector<std::string>& end_list) {
    if (w.kind == WhereExpr::Kind::And) {
        VANTU_TRY(split_where(*w.left, ends, params, start_list, end_list));
        return split_where(*w.right, ends, params, start_list, end_list);
    }
    bool on_start = false;
    VANTU_LET(sql, condition_sql(w, ends, params, on_start));
    (on_start ? start_list : end_list).push_back(std::move(sql));
    return {};
}

std::expected<std::string, QueryError> signed_param(std::uint64_t value, const char* what,
                                                    std::vector<QueryParam>& params) {
    // Parameters are bound as signed 64-bit integers. Without this check 9223372036854775808, one
    // above the maximum, would wrap to a negative number in the cast.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(QueryError::invalid_input(std::string(what) + " " + std::to_string(value) +
                                                         " exceeds the largest signed 64-bit integer"));
    return add_param(params, static_cast<std::int64_t>(value));
}

}  // namespace

std::expected<CompiledQuery, QueryError> compile_variable_length(const GraphQuery& query,
                                                                 const CompileOptions& options) {
    const auto& pattern = query.pattern;
    // The size is tested first, so the indexes that follow exist. Once the shape holds, the
    // std::get calls below cannot throw.
    const bool shape = pattern.size() == 3 && std::holds_alternative<NodePattern>(pattern[0]) &&
                       std::holds_alternative<EdgePattern>(pattern[1]) &&
                       std::holds_alternative<NodePattern>(pattern[2]);
    if (!shape)
        return std::unexpected(QueryError::unsupported(
            "variable-length patterns must be a single start_node -[*N..M]-> end_node (mixed fixed/variable "
            "chains are not yet implemented)"));
    const auto& start = std::get<NodePattern>(pattern[0]);
    const auto& edge = std::get<EdgePattern>(pattern[1]);
    const auto& end = std::get<NodePattern>(pattern[2]);
    if (has_synthetic(edge))
        return std::unexpected(QueryError::unsupported(
            "synthetic observed_as_* edges cannot be variable-length; use a fixed-length edge pattern instead"));
    VANTU_TRY(check_options(options));
    if (query.return_items.empty()) return std::unexpected(QueryError::compile("RETURN clause is empty"));

    std::vector<QueryParam> params;
    std::vector<std::string> start_list, end_list;
    // Values are added in a different order from the one in which their placeholders appear: start
    // conditions are bound first but written after the edge filters. The SQL therefore depends on
    // the text add_param returns and not on position.
    VANTU_TRY(entity_conditions(start, "s", options, params, start_list));

    std::string relation_filter = relation_condition("e", edge.relations, params);
    if (!relation_filter.empty()) relation_filter = " AND " + relation_filter;
    // The namespace texts are appended directly behind another condition, so they must be empty or
    // start with their own AND. The relation filter gets its AND in the line above.
    const std::string edge_ns = namespace_condition("e", options.namespaces, params);
    const std::string entered_ns = namespace_condition("next_node", options.namespaces, params);
    VANTU_LET(depth_bound, signed_param(edge.max_hops, "depth bound", params));
    // End conditions stay out of the recursion. Tested there, they would stop a walk at an
    // intermediate entity that does not match, although a later one might.
    VANTU_TRY(entity_conditions(end, "r", options, params, end_list));

    const Endpoints ends{start.variable, end.variable};
    if (query.where_clause) {
        if (or_spans_both(*query.where_clause, ends))
            return std::unexpected(QueryError::unsupported(
                "WHERE clauses that span both endpoints in a variable-length pattern are not yet supported; "
                "rewrite as separate queries or restrict each OR branch to one endpoint"));
        VANTU_TRY(split_where(*query.where_clause, ends, params, start_list, end_list));
    }
    VANTU_LET(min_depth, signed_param(edge.min_hops, "minimum depth", params));
    // The minimum is checked only in the outer SELECT because shorter rows are needed to build
    // longer ones. For a range of 2 to 3, rows of depth 1 are produced and extended but not
    // returned.
    end_list.push_back("t.depth >= " + min_depth);
    VANTU_LET(limit, row_count(query, options, params));

    Projection select;
    bool join_start = false;
    for (const auto& item : query.return_items) {
        const bool is_start = ends.is_start(item.variable), is_end = ends.is_end(item.variable);
        const bool is_edge = edge.variable && *edge.variable == item.variable;
        if (!is_start && !is_end && !is_edge)
            return std::unexpected(QueryError::compile("unknown variable '" + item.variable + "' in RETURN clause"));
        const std::string prefix = item.variable + "_";
        if (is_start || is_end) {
            // The outer SELECT joins the start entity only if RETURN uses it, as traverse carries
            // just its id.
            join_start = join_start || is_start;
            const std::string alias = is_start ? "s." : "r.";
            if (!item.property) {
                for (const auto column : whole_columns(RecordKind::Entity))
                    VANTU_TRY(select.add(alias + std::string(column), prefix + std::string(column)));
                continue;
            }
            if (!contains(property_columns(RecordKind::Entity), *item.property))
                return std::unexpected(QueryError::compile(
                    "unknown node property '" + *item.property +
                    "' in RETURN projection. Valid: id, name, kind, entity_type, namespace, description, "
                    "properties, created_at, updated_at"));
            VANTU_TRY(select.add(alias + *item.property, prefix + *item.property));
            continue;
        }
        const std::string_view prop = item.property ? std::string_view(*item.property) : std::string_view();
        // An edge variable stands for the last edge of the walk: each step overwrites the via
        // columns, so a three-hop row shows its third edge.
        if (!item.property || prop == "id") VANTU_TRY(select.add("t.via_edge", prefix + "id"));
        if (!item.property || prop == "relation") VANTU_TRY(select.add("t.via_relation", prefix + "relation"));
        if (!item.property || prop == "weight") VANTU_TRY(select.add("t.via_weight", prefix + "weight"));
        if (item.property && prop != "id" && prop != "relation" && prop != "weight")
            return std::unexpected(
                QueryError::compile("unknown edge property '" + *item.property +
                                    "' in RETURN projection. Valid: id, source_id, target_id, relation, weight"));
    }
    // Depth and total weight are output columns in every result, so DISTINCT below compares them
    // too. Two walks between the same entities stay separate rows if they differ in either.
    VANTU_TRY(select.add("t.depth", "_depth"));
    VANTU_TRY(select.add("t.total_weight", "_total_weight"));

    const Hop first = hop_sql(edge.direction, "e", "s.id");
    // Each step starts from one row of the walk: that row stays outermost
    // (CROSS JOIN keeps the planner from moving it inside) and its edges are
    // found through the index on their endpoint. Both directions take one
    // step member each, since an OR of the two endpoints would read every
    // edge of the namespace for each row.
    std::vector<Hop> steps;
    if (edge.direction == PatternDirection::Both) {
        steps.push_back(hop_sql(PatternDirection::Outgoing, "e", "t.current_id"));
        steps.push_back(hop_sql(PatternDirection::Incoming, "e", "t.current_id"));
    } else {
        steps.push_back(hop_sql(edge.direction, "e", "t.current_id"));
    }
    const std::string edge_on = " AND e.deleted_at IS NULL" + edge_ns + relation_filter;
    // Every entity a walk enters, the first one included, must be live and
    // in the namespaces.
    const std::string enter = " JOIN entities next_node ON next_node.id = (";
    const std::string entered_live = ") AND next_node.deleted_at IS NULL" + entered_ns;

    std::string sql =
        "WITH RECURSIVE traverse(start_id, current_id, depth, path, total_weight, via_edge, via_relation, "
        "via_weight) AS (";
    // A walk from A to B starts with depth 1, path 'A,B' and the weight of that edge. A step on to
    // C gives depth 2, path 'A,B,C' and the sum of both weights.
    sql += "SELECT s.id, " + first.next + ", 1, s.id || ',' || " + first.next +
           ", e.weight, e.id, e.relation, e.weight FROM entities s JOIN graph_edges e ON " + first.join + edge_on +
           enter + first.next + entered_live + " WHERE " + join(start_list, " AND ");
    for (const Hop& step : steps) {
        // The depth test lets a bound of 3 extend rows of depth 1 and 2, so the deepest row has
        // depth 3. The path test keeps a step from entering an entity already on the walk. Commas
        // are put around both sides so that only whole ids match: next id 1 is not found in
        // ',11,12,', although the text contains a 1.
        sql += " UNION ALL ";
        sql += "SELECT t.start_id, " + step.next + ", t.depth + 1, t.path || ',' || " + step.next +
               ", t.total_weight + e.weight, e.id, e.relation, e.weight FROM traverse t CROSS JOIN graph_edges e ON " +
               step.join + edge_on + enter + step.next + entered_live + " WHERE t.depth < " + depth_bound +
               " AND (',' || t.path || ',') NOT LIKE '%,' || " + step.next + " || ',%'";
    }
    sql += " )";
    // Shorter walks come first, then heavier ones, and the two ids settle ties. LIMIT applies
    // after this order, so it cuts off the deepest rows first.
    sql += " SELECT DISTINCT " + select.sql() + " FROM traverse t " +
           (join_start ? "JOIN entities s ON s.id = t.start_id" : "") +
           " JOIN entities r ON r.id = t.current_id WHERE " + join(end_list, " AND ") +
           " ORDER BY t.depth, t.total_weight DESC, t.start_id, t.current_id LIMIT " + limit;

    CompiledQuery out;
    out.sql = std::move(sql);
    out.params = std::move(params);
    out.return_items = query.return_items;
    return out;
}

}  // namespace vantu
