/*
 * Turns graph edges into bound SQL values and result rows back into edges, and builds and runs the
 * statements that filter, order and walk them. The builders gather text and values together in a
 * `Where`: adding a value gives its placeholder, so placeholder numbers follow the order of the
 * `add` calls, not the place in the text. Column order ties the parts together, since rows are
 * read by position. `walk_graph` prepares one hop statement and passes it to `walk_root` for one
 * root after another. A row that cannot be converted ends the read with an error instead of being
 * skipped.
 */
#include "stores/graph_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "stores/note_rows.hpp"
#include "vantu/db/time_column.hpp"
#include "vantu/db/uuid_column.hpp"

namespace vantu::stores {

namespace {

// Adds one value per relation and returns their placeholders joined by commas: three relations
// added after two earlier values give "?3,?4,?5". An empty list would give an empty text, so the
// callers test for that first and then leave the condition out, which means "any relation".
std::string relation_in(Where& where, const std::vector<EdgeRelation>& relations) {
    std::string list;
    for (EdgeRelation r : relations) {
        if (!list.empty()) list += ',';
        list += where.add(SqlValue::text(std::string(as_str(r))));
    }
    return list;
}

// " AND relation IN (...)" and " AND weight >= ?n": the filters of both halves of the walk's statement.
std::string walk_filters(Where& where, const TraversalRequest& request) {
    // Called once per statement even when both directions are walked. SQLite gives a numbered
    // placeholder the same value wherever it appears, so both halves can carry this text while its
    // values are added a single time.
    std::string out;
    if (request.relations && !request.relations->empty())
        out += " AND relation IN (" + relation_in(where, *request.relations) + ")";
    if (request.min_weight) out += " AND weight >= " + where.add(SqlValue::real(*request.min_weight));
    return out;
}

// One hop of the walk: the live edges at ?2 in the request's direction, as
// (next record, edge, weight). ?1 is the namespace, filters from ?3 on.
Where hop_statement(std::string_view namespace_, const TraversalRequest& request) {
    // The first two values take ?1 and ?2 because the text below names those numbers directly.
    // They must be added before `walk_filters` runs, or the filter values would take their places.
    Where where;
    where.add(SqlValue::text(std::string(namespace_)));
    where.add(SqlValue::null());  // ?2: the record being expanded, bound per record
    std::string filters = walk_filters(where, request);
    // Builds one half: `here` is the column matched against the record being expanded, `next` the
    // column that holds the record at the other end. The filters are repeated inside each half, so
    // SQLite applies them before the halves are joined.
    auto side = [&](const char* next, const char* here) {
        return fmt::format(
            "SELECT {} AS node_id, id, weight FROM graph_edges WHERE namespace = ?1 AND {} = ?2 AND deleted_at IS "
            "NULL{}",
            next, here, filters);
    };
    switch (request.direction) {
        case Direction::Outgoing: where.sql = side("target_id", "source_id"); break;
        case Direction::Incoming: where.sql = side("source_id", "target_id"); break;
        // UNION ALL keeps duplicates: an edge from a record to itself comes back from both halves,
        // and two records joined by edges both ways appear once per edge. `walk_root` drops the
        // repeats through its set of seen records.
        case Direction::Both:
            where.sql = side("target_id", "source_id") + " UNION ALL " + side("source_id", "target_id");
            break;
    }
    return where;
}

// A record reached at the last depth and waiting to be expanded at the next one.
struct Frontier {
    std::string text;  // the record's id as stored, matched against the edge columns
    double weight;     // accumulated along its first arrival
};

// Walks breadth first from one root, a whole depth at a time, so a record is reported at its
// smallest depth and with the edge that first reached it. `hop` must already hold the namespace
// and filter values; only ?2 is changed here. The result is empty when there is nothing to report,
// which needs `include_roots` off and no record reached.
std::expected<std::optional<TraversalPath>, ErrorSource> walk_root(Statement& hop, const Uuid& root,
                                                                   const TraversalRequest& request) {
    // `total_weight` starts at 0 and ends as the largest accumulated weight of a reached record,
    // not the sum of all edges. With root to A at 0.5, A to B at 0.25 and root to C at 0.6, the
    // totals are 0.5, 0.75 and 0.6, and the path gets 0.75.
    TraversalPath path{root, {}, 0.0};
    if (request.include_roots) path.nodes.push_back(TraversalStep{root, std::nullopt, 0, std::nullopt, std::nullopt});
    // The root lies on every path from itself, so it is never reached again.
    std::unordered_set<Uuid> seen{root};
    // Counts reached records only. The root is not part of the limit: with a limit of 0 and
    // `include_roots` set, the path still holds the root.
    std::uint64_t reported = 0;
    const std::uint64_t cap = request.limit ? *request.limit : UINT64_MAX;
    std::vector<Frontier> frontier{{format_uuid(root), 0.0}};

    // The root has depth 0 and its direct neighbours depth 1, so a `max_depth` of 0 expands
    // nothing. The walk also ends when a depth brought no new record, which is what stops it in a
    // graph with cycles.
    for (std::uint64_t depth = 1; depth <= request.max_depth && !frontier.empty() && reported < cap; ++depth) {
        std::vector<Frontier> next;
        for (const Frontier& from : frontier) {
            if (reported >= cap) break;
            // SQLite refuses to bind to a statement that is in the middle of its rows, so it is
            // reset first. A reset keeps the bound values, so the namespace and the filters stay
            // in place.
            sqlite3_reset(hop.raw());
            if (auto b = hop.bind_text(2, from.text); !b) return std::unexpected(b.error());
            for (;;) {
                auto has = hop.step();
                if (!has) return std::unexpected(has.error());
                if (!*has) break;
                auto node_text = hop.text(0);
                if (!node_text) return std::unexpected(node_text.error());
                auto node = uuid_column(*node_text);
                if (!node) return std::unexpected(node.error());
                // A record already reached is left out before its edge and weight are read, so a
                // second edge to it changes neither its step nor the total weight.
                if (seen.contains(*node)) continue;
                auto edge_text = hop.text(1);
                if (!edge_text) return std::unexpected(edge_text.error());
                auto edge = uuid_column(*edge_text);
                if (!edge) return std::unexpected(edge.error());
                auto weight = hop.opt_real(2);
                if (!weight) return std::unexpected(weight.error());
                // `opt_real` lets NULL through as an empty value. An edge must have a weight, so
                // NULL is reported as a wrong type in column 2.
                if (!*weight) return std::unexpected(column_type_error(hop.raw(), 2));
                seen.insert(*node);
                double total = from.weight + **weight;
                path.total_weight = std::max(path.total_weight, total);
                path.nodes.push_back(TraversalStep{*node, *edge, depth, std::nullopt, std::nullopt});
                // The stored text is handed on instead of formatting `*node` again, so the next
                // hop compares exactly the text found in this row.
                next.push_back({std::move(*node_text), total});
                // Leaves the rows of this record at once when the limit is reached. The check at
                // the top of the record loop and the condition of the depth loop then end the rest
                // of the walk.
                if (++reported >= cap) break;
            }
        }
        frontier = std::move(next);
    }
    // The limit may have stopped the statement with rows left. An unfinished statement keeps its
    // read transaction open in SQLite, so it is reset before the next root or the return.
    sqlite3_reset(hop.raw());
    if (path.nodes.empty()) return std::optional<TraversalPath>{};
    return std::optional<TraversalPath>(std::move(path));
}

}  // namespace

// The value passes through unchanged when it is in range. `index` serves only the message: callers
// give the position of the column in their row, such as 6 for `created_at` in `read_edge_row`.
std::expected<std::int64_t, ErrorSource> checked_micros(std::int64_t micros, int index) {
    if (!micros_in_datetime_range(micros))
        return std::unexpected(ErrorSource::text(
            fmt::format("Conversion error from type Integer at index: {}, timestamp out of range: {} microseconds",
                        index, micros)));
    return micros;
}

// Works in two passes: first all eleven columns are fetched and their storage types checked, then
// the values are converted. A wrong type in any column is therefore reported ahead of a bad value
// in an earlier one. Columns are taken by number, so the query must select `kEdgeColumns` in
// order.
std::expected<GraphEdge, ErrorSource> read_edge_row(const Statement& row) {
    auto ns = row.text(0);
    if (!ns) return std::unexpected(ns.error());
    auto id_text = row.text(1);
    if (!id_text) return std::unexpected(id_text.error());
    auto source_text = row.text(2);
    if (!source_text) return std::unexpected(source_text.error());
    auto target_text = row.text(3);
    if (!target_text) return std::unexpected(target_text.error());
    auto relation_text = row.text(4);
    if (!relation_text) return std::unexpected(relation_text.error());
    auto weight = row.opt_real(5);
    if (!weight) return std::unexpected(weight.error());
    // NULL passes `opt_real` but is refused here, since the edge's weight is not optional.
    if (!*weight) return std::unexpected(column_type_error(row.raw(), 5));
    auto created = row.integer(6);
    if (!created) return std::unexpected(created.error());
    auto updated = row.integer(7);
    if (!updated) return std::unexpected(updated.error());
    auto deleted = row.opt_integer(8);
    if (!deleted) return std::unexpected(deleted.error());
    auto metadata_text = row.opt_text(9);
    if (!metadata_text) return std::unexpected(metadata_text.error());
    auto backend = row.opt_text(10);
    if (!backend) return std::unexpected(backend.error());

    GraphEdge edge;
    edge.namespace_ = std::move(*ns);
    // The order of the conversions decides which error a row with several bad values reports: ids,
    // `created_at`, relation, metadata, `updated_at`, `deleted_at`. A row with an unknown relation
    // and an `updated_at` out of range reports the relation.
    auto id = uuid_column(*id_text);
    if (!id) return std::unexpected(id.error());
    auto source = uuid_column(*source_text);
    if (!source) return std::unexpected(source.error());
    auto target = uuid_column(*target_text);
    if (!target) return std::unexpected(target.error());
    auto created_at = checked_micros(*created, 6);
    if (!created_at) return std::unexpected(created_at.error());
    auto relation = edge_relation_from_str(*relation_text);
    if (!relation) return std::unexpected(conversion_error(4, relation.error().to_string()));
    // NULL leaves the edge without metadata. Text that is present must parse, or the whole row
    // fails with an error for column 9.
    if (*metadata_text) {
        auto json = parse_json_column(**metadata_text, 9);
        if (!json) return std::unexpected(json.error());
        edge.metadata = std::move(*json);
    }
    auto updated_at = checked_micros(*updated, 7);
    if (!updated_at) return std::unexpected(updated_at.error());
    // NULL marks a live edge, so only a deletion time that is present is checked for range.
    if (*deleted) {
        auto deleted_at = checked_micros(**deleted, 8);
        if (!deleted_at) return std::unexpected(deleted_at.error());
        edge.deleted_at = *deleted_at;
    }
    edge.id = *id;
    edge.source_id = *source;
    edge.target_id = *target;
    edge.relation = *relation;
    edge.weight = **weight;
    edge.created_at = *created_at;
    edge.updated_at = *updated_at;
    edge.target_backend = std::move(*backend);
    return edge;
}

// The order of the values must match ?1 to ?11 of the statement they are bound to. The namespace
// comes from the argument, not from `edge.namespace_`, so a caller has to make sure that the two
// agree. Metadata that cannot be written as JSON fails the call before anything is bound.
std::expected<std::vector<SqlValue>, ErrorSource> edge_values(std::string_view namespace_, const GraphEdge& edge) {
    Uuid source = edge.source_id;
    Uuid target = edge.target_id;
    // A symmetric relation between two records has to give one key whichever end is named first,
    // or it could be stored twice. The swap is made on copies, so the caller's edge keeps its own
    // order.
    if (is_symmetric(edge.relation) && target < source) std::swap(source, target);
    SqlValue metadata;
    if (edge.metadata) {
        auto text = compact_json(*edge.metadata);
        if (!text) return std::unexpected(text.error());
        metadata = SqlValue::text(std::move(*text));
    }
    std::vector<SqlValue> v;
    v.reserve(11);
    v.push_back(SqlValue::text(std::string(namespace_)));
    v.push_back(SqlValue::text(format_uuid(edge.id)));
    v.push_back(SqlValue::text(format_uuid(source)));
    v.push_back(SqlValue::text(format_uuid(target)));
    v.push_back(SqlValue::text(std::string(as_str(edge.relation))));
    v.push_back(SqlValue::real(edge.weight));
    v.push_back(SqlValue::integer(edge.created_at));
    v.push_back(SqlValue::integer(edge.updated_at));
    v.push_back(edge.deleted_at ? SqlValue::integer(*edge.deleted_at) : SqlValue::null());
    v.push_back(std::move(metadata));
    v.push_back(SqlValue::text_or_null(edge.target_backend));
    return v;
}

// Placeholders are handed out in the order of the conditions: with two ids and one relation, the
// namespace is ?1, the ids ?2 and ?3, and the relation ?4. Deleted edges are left out whatever the
// filter says.
Where edge_filter_where_clause(std::string_view namespace_, const EdgeFilter& filter) {
    Where where;
    where.sql = " WHERE namespace = " + where.add(SqlValue::text(std::string(namespace_))) + " AND deleted_at IS NULL";
    auto ids_in = [&](const char* column, const std::vector<Uuid>& ids) {
        // An empty list means no restriction, not "match nothing". A caller that wants no rows for
        // an empty list has to return before it gets here.
        if (ids.empty()) return;
        std::string list;
        for (const Uuid& id : ids) {
            if (!list.empty()) list += ',';
            list += where.add(SqlValue::text(format_uuid(id)));
        }
        where.sql += fmt::format(" AND {} IN ({})", column, list);
    };
    ids_in("id", filter.ids);
    ids_in("source_id", filter.source_ids);
    ids_in("target_id", filter.target_ids);
    if (!filter.relations.empty()) where.sql += " AND relation IN (" + relation_in(where, filter.relations) + ")";
    if (filter.min_weight) where.sql += " AND weight >= " + where.add(SqlValue::real(*filter.min_weight));
    if (filter.max_weight) where.sql += " AND weight <= " + where.add(SqlValue::real(*filter.max_weight));
    // The range includes its start and excludes its end, so adjoining ranges share no edge: 100 to
    // 200 takes in 100 and 199 but not 200. Either bound may be missing. The two weight bounds
    // above are both inclusive.
    if (filter.created_range) {
        if (filter.created_range->start)
            where.sql += " AND created_at >= " + where.add(SqlValue::integer(*filter.created_range->start));
        if (filter.created_range->end)
            where.sql += " AND created_at < " + where.add(SqlValue::integer(*filter.created_range->end));
    }
    return where;
}

// The first key sorts first and later keys break its ties. A column name cannot be bound as a
// parameter, so each field is turned into a fixed name here.
std::string edge_order_clause(const std::vector<EdgeSortKey>& sort) {
    if (sort.empty()) return " ORDER BY created_at DESC";
    std::string out = " ORDER BY ";
    for (std::size_t i = 0; i < sort.size(); ++i) {
        if (i) out += ", ";
        switch (sort[i].field) {
            case EdgeSortField::CreatedAt: out += "created_at"; break;
            case EdgeSortField::Weight: out += "weight"; break;
            case EdgeSortField::Relation: out += "relation"; break;
        }
        out += ' ';
        out += sort_direction_sql(sort[i].direction);
    }
    return out;
}

// Both directions are joined in an inner select and the filters stand once around it, unlike the
// walk's statement, which repeats them in each half. With two relations, a smallest weight and a
// limit, the values after the namespace and the id are numbered ?3 to ?6.
Where neighbor_statement(std::string_view namespace_, const Uuid& id, const NeighborQuery& query) {
    static constexpr const char* kOutgoing =
        "SELECT target_id AS node_id, id AS edge_id, relation, weight FROM graph_edges WHERE namespace = ?1 AND "
        "source_id = ?2 AND deleted_at IS NULL";
    static constexpr const char* kIncoming =
        "SELECT source_id AS node_id, id AS edge_id, relation, weight FROM graph_edges WHERE namespace = ?1 AND "
        "target_id = ?2 AND deleted_at IS NULL";
    Where where;
    where.add(SqlValue::text(std::string(namespace_)));
    where.add(SqlValue::text(format_uuid(id)));
    std::string inner;
    switch (query.direction) {
        case Direction::Outgoing: inner = kOutgoing; break;
        case Direction::Incoming: inner = kIncoming; break;
        // Both halves name ?1 and ?2, so the two values bound above serve them together. An edge
        // from the record to itself is returned twice.
        case Direction::Both: inner = fmt::format("{} UNION ALL {}", kOutgoing, kIncoming); break;
    }
    std::vector<std::string> conditions;
    if (query.relations && !query.relations->empty())
        conditions.push_back("relation IN (" + relation_in(where, *query.relations) + ")");
    if (query.min_weight) conditions.push_back("weight >= " + where.add(SqlValue::real(*query.min_weight)));
    std::string filter = conditions.empty() ? "" : fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
    // The limit counts edges over both directions together, after the filters. It comes in no
    // particular order, as the statement has no ORDER BY.
    std::string limit = query.limit ? " LIMIT " + where.add(SqlValue::integer(*query.limit)) : "";
    where.sql = fmt::format("SELECT node_id, edge_id, relation, weight FROM ({}){}{}", inner, filter, limit);
    return where;
}

// Gives one hit per row, so a neighbour joined by several edges appears once for each of them; the
// walk, in contrast, reports a record once. Nothing found gives an empty list. The first bad row
// ends the call and the hits read so far are dropped.
std::expected<std::vector<NeighborHit>, ErrorSource> read_neighbors(sqlite3* db, std::string_view namespace_,
                                                                    const Uuid& id, const NeighborQuery& query) {
    Where statement = neighbor_statement(namespace_, id, query);
    auto stmt = Statement::prepare(db, statement.sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_params(*stmt, statement.params); !b) return std::unexpected(b.error());
    std::vector<NeighborHit> hits;
    for (;;) {
        auto has = stmt->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) return hits;
        auto node_text = stmt->text(0);
        if (!node_text) return std::unexpected(node_text.error());
        auto edge_text = stmt->text(1);
        if (!edge_text) return std::unexpected(edge_text.error());
        auto relation_text = stmt->text(2);
        if (!relation_text) return std::unexpected(relation_text.error());
        auto weight = stmt->opt_real(3);
        if (!weight) return std::unexpected(weight.error());
        if (!*weight) return std::unexpected(column_type_error(stmt->raw(), 3));
        auto node = uuid_column(*node_text);
        if (!node) return std::unexpected(node.error());
        auto edge = uuid_column(*edge_text);
        if (!edge) return std::unexpected(edge.error());
        auto relation = edge_relation_from_str(*relation_text);
        if (!relation) return std::unexpected(conversion_error(2, relation.error().to_string()));
        hits.push_back(NeighborHit{*node, *edge, *relation, **weight, std::nullopt, std::nullopt});
    }
}

// Each root is walked on its own: depth, limit and the set of seen records start afresh, so two
// paths may hold the same records and a root given twice is walked twice. The paths follow the
// order of the roots.
std::expected<std::vector<TraversalPath>, ErrorSource> walk_graph(sqlite3* db, std::string_view namespace_,
                                                                  const TraversalRequest& request) {
    std::vector<TraversalPath> paths;
    if (request.roots.empty()) return paths;
    // One statement serves every record of every root: prepared once, re-bound per record.
    Where hop_sql = hop_statement(namespace_, request);
    auto hop = Statement::prepare(db, hop_sql.sql);
    if (!hop) return std::unexpected(hop.error());
    // Binds the namespace and filters for the whole call. ?2 gets NULL here, and `walk_root`
    // replaces it before the first step.
    if (auto b = bind_params(*hop, hop_sql.params); !b) return std::unexpected(b.error());
    for (const Uuid& root : request.roots) {
        auto path = walk_root(*hop, root, request);
        if (!path) return std::unexpected(path.error());
        // A root without anything to report gives no path, so the result can be shorter than the
        // list of roots and must not be matched to it by position.
        if (*path) paths.push_back(std::move(**path));
    }
    return paths;
}

}  // namespace vantu::stores
