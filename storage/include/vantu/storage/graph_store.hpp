// The graph-edge store interface: typed, weighted, directed edges between the
// records of one namespace, their filtered queries and walks. A store object
// is bound to one namespace; every read and write stays inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/storage/error.hpp"
#include "vantu/storage/store_types.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

// One row of `graph_edges`.
struct GraphEdge {
    std::string namespace_;
    Uuid id;
    Uuid source_id;
    Uuid target_id;
    EdgeRelation relation = EdgeRelation::Contains;
    double weight = 1.0;          // not range-checked by the store
    std::int64_t created_at = 0;  // microseconds since the Unix epoch, UTC
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;  // present on a soft-deleted edge
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> target_backend;  // kept as given

    friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// `competes_with` and `composed_with` hold in both directions.
bool is_symmetric(EdgeRelation relation);

// A window on `created_at`: `start` inclusive, `end` exclusive (microseconds).
struct TimeRange {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// Conditions of edge queries. Lists are combined with AND, the members of one
// list with OR; an empty list or an absent value adds nothing.
struct EdgeFilter {
    std::vector<Uuid> ids;
    std::vector<Uuid> source_ids;
    std::vector<Uuid> target_ids;
    std::vector<EdgeRelation> relations;
    std::optional<double> min_weight;  // inclusive
    std::optional<double> max_weight;  // inclusive
    std::optional<TimeRange> created_range;
};

enum class EdgeSortField : std::uint8_t { CreatedAt, Weight, Relation };

struct EdgeSortKey {
    EdgeSortField field = EdgeSortField::CreatedAt;
    SortDirection direction = SortDirection::Desc;
};

// Which way edges are followed from a record.
enum class Direction : std::uint8_t { Outgoing, Incoming, Both };

struct NeighborQuery {
    Direction direction = Direction::Outgoing;
    std::optional<std::vector<EdgeRelation>> relations;  // absent or empty: every relation
    std::optional<double> min_weight;                    // inclusive
    std::optional<std::uint32_t> limit;                  // absent: no limit
};

struct NeighborHit {
    Uuid id;       // the neighbouring record
    Uuid edge_id;  // the connecting edge
    EdgeRelation relation = EdgeRelation::Contains;
    double weight = 0.0;
    std::optional<std::string> name;  // filled by callers for presentation
    std::optional<std::string> kind;

    friend bool operator==(const NeighborHit&, const NeighborHit&) = default;
};

struct TraversalRequest {
    std::vector<Uuid> roots;
    Direction direction = Direction::Outgoing;
    std::uint64_t max_depth = 1;
    std::optional<std::vector<EdgeRelation>> relations;  // absent or empty: every relation
    std::optional<double> min_weight;                    // inclusive, per followed edge
    std::optional<std::uint32_t> limit;                  // most records reported per root
    bool include_roots = false;                          // report each root as its own first node
};

struct TraversalStep {
    Uuid id;
    std::optional<Uuid> via_edge;  // absent for a root
    std::uint64_t depth = 0;       // hops from the root
    std::optional<std::string> name;
    std::optional<std::string> kind;

    friend bool operator==(const TraversalStep&, const TraversalStep&) = default;
};

struct TraversalPath {
    Uuid root_id;
    std::vector<TraversalStep> nodes;
    // The largest accumulated weight among the nodes reached over edges; 0.0 without any.
    double total_weight = 0.0;

    friend bool operator==(const TraversalPath&, const TraversalPath&) = default;
};

class GraphStore {
public:
    virtual ~GraphStore() = default;

    // Writes the edge; an existing row with the same id, or else with the same
    // (source, target, relation), is updated and revived. Symmetric relations
    // are stored with the smaller identifier as source.
    virtual std::expected<void, StorageError> upsert_edge(GraphEdge edge) = 0;
    // All edges in one transaction, or none of them.
    virtual std::expected<BatchWriteSummary, StorageError> upsert_edges(std::vector<GraphEdge> edges) = 0;
    // The live edge with that id, or nothing.
    virtual std::expected<std::optional<GraphEdge>, StorageError> get_edge(const Uuid& id) = 0;
    // True when a row changed.
    virtual std::expected<bool, StorageError> delete_edge(const Uuid& id, DeleteMode mode) = 0;
    // The row with that id, live or soft-deleted, or nothing.
    virtual std::expected<std::optional<GraphEdge>, StorageError> get_edge_row(const Uuid& id) = 0;
    // Whether a live edge with that id exists in any namespace; the one read
    // that looks outside the store's namespace.
    virtual std::expected<bool, StorageError> live_edge_anywhere(const Uuid& id) = 0;
    // The row, live or soft-deleted, that holds the natural key (source,
    // target, relation) as given (a symmetric relation is not reordered), or
    // nothing.
    virtual std::expected<std::optional<GraphEdge>, StorageError> find_edge_by_key(const Uuid& source,
                                                                                   const Uuid& target,
                                                                                   EdgeRelation relation) = 0;
    // Writes the edge's endpoints (as given), relation, weight, `updated_at`,
    // `deleted_at`, metadata and target backend onto the row with its id,
    // live or not; `created_at` stays. False when no row has that id.
    virtual std::expected<bool, StorageError> update_edge_row(const GraphEdge& edge) = 0;
    // Moves the `annotates` edges aimed at edge `from` onto edge `to`, stamping
    // `updated_at` on what changes. Where the same source already annotates
    // `to`, the moving edge is removed instead, and when it was live the
    // existing one becomes live.
    virtual std::expected<void, StorageError> move_annotations(const Uuid& from, const Uuid& to,
                                                               std::int64_t updated_at) = 0;
    // Moves every edge of record `from`, live or not, onto record `to` (for a
    // merge): a loop that results is removed with the edges annotating it; an
    // edge the survivor already has (same ends and relation) is removed, its
    // annotations move to the survivor's edge, and when it was live that edge
    // takes its weight, metadata and target backend and is live again.
    // Symmetric relations keep their ends in ascending order. Returns how
    // many edges were moved or folded into a live survivor's edge.
    virtual std::expected<std::uint64_t, StorageError> repoint_edges(const Uuid& from, const Uuid& to) = 0;
    // Live edges under the filter in the order of `sort` (newest first without
    // keys), with the total.
    virtual std::expected<Page<GraphEdge>, StorageError> query_edges(const EdgeFilter& filter,
                                                                     const std::vector<EdgeSortKey>& sort,
                                                                     PageRequest page) = 0;
    // Every live edge of the store's namespace whose source and target are
    // both live entities of that namespace, newest first; one statement
    // whatever the count.
    virtual std::expected<std::vector<GraphEdge>, StorageError> edges_between_live_entities() = 0;
    virtual std::expected<std::uint64_t, StorageError> count_edges(const EdgeFilter& filter) = 0;
    // The stored identifiers of the store's namespace's edges, deleted ones
    // included, that begin with `id_start` (ASCII case ignored), in
    // identifier order, at most `limit`.
    virtual std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view id_start,
                                                                                  std::uint32_t limit) = 0;
    // The records joined to `id` by one live edge, in the database's order.
    virtual std::expected<std::vector<NeighborHit>, StorageError> neighbors(const Uuid& id,
                                                                            const NeighborQuery& query) = 0;
    // Those of `ids` that a live edge of one of `relations` points to (of any
    // relation when the list is empty), each once, in any order.
    virtual std::expected<std::vector<Uuid>, StorageError> edge_targets(std::span<const Uuid> ids,
                                                                        const std::vector<EdgeRelation>& relations) = 0;
    // One path per root (in the order of the roots) that reached anything or
    // includes its root: each reached record once, at its smallest depth.
    virtual std::expected<std::vector<TraversalPath>, StorageError> traverse(const TraversalRequest& request) = 0;
};

}  // namespace vantu
