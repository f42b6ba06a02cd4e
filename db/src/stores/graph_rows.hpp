// Row format, row reader, WHERE and ORDER BY builders and the walks of the
// graph-edge store.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "stores/binding.hpp"
#include "vantu/storage/graph_store.hpp"

namespace vantu::stores {

// The eleven edge columns in row order.
inline constexpr const char* kEdgeColumns =
    "namespace, id, source_id, target_id, relation, weight, created_at, updated_at, deleted_at, metadata, "
    "target_backend";

// Reads a time column, refusing a value whose day lies outside the years
// -262143 to 262142 with a conversion error naming `index`.
std::expected<std::int64_t, ErrorSource> checked_micros(std::int64_t micros, int index);

// Turns a row of the eleven edge columns into a `GraphEdge`.
std::expected<GraphEdge, ErrorSource> read_edge_row(const Statement& row);

// The eleven bound values of an edge, ?1 being `namespace_`; the endpoints of
// a symmetric relation are put smaller first.
std::expected<std::vector<SqlValue>, ErrorSource> edge_values(std::string_view namespace_, const GraphEdge& edge);

// " WHERE namespace = ?1 AND deleted_at IS NULL" and one condition per part of the filter.
Where edge_filter_where_clause(std::string_view namespace_, const EdgeFilter& filter);

// " ORDER BY ..." of the sort keys; newest first without keys.
std::string edge_order_clause(const std::vector<EdgeSortKey>& sort);

// The statement and values of a neighbour query.
Where neighbor_statement(std::string_view namespace_, const Uuid& id, const NeighborQuery& query);
std::expected<std::vector<NeighborHit>, ErrorSource> read_neighbors(sqlite3* db, std::string_view namespace_,
                                                                    const Uuid& id, const NeighborQuery& query);

// Breadth-first walk of every root of the request on one connection.
std::expected<std::vector<TraversalPath>, ErrorSource> walk_graph(sqlite3* db, std::string_view namespace_,
                                                                  const TraversalRequest& request);

}  // namespace vantu::stores
