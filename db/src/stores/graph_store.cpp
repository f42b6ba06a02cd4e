/*
 * Stores the graph edges of one namespace in the `graph_edges` table and answers queries about
 * them. A method passes a function to a read or write helper, which gives it a connection; the SQL
 * text and row conversion come largely from the graph row helpers. An edge has two identities, its
 * id and its key of source, target and relation, and both are unique within the namespace, so
 * writes that change endpoints must deal with an edge already holding the new key. Soft-deleted
 * edges stay in the table and still occupy their key. `open` prepares the schema before a store
 * exists.
 */
#include "vantu/db/graph_store.hpp"

#include <fmt/format.h>


#include "stores/frame.hpp"
#include "stores/graph_rows.hpp"
#include "stores/note_rows.hpp"
#include "stores/queries.hpp"
#include "stores/transaction.hpp"
#include "vantu/db/openers.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

using stores::OperationContext;

// Inserts an edge or merges it into the row it collides with. With the same id, the row takes the
// new endpoints, relation and values. With the same key under another id, the row keeps its own
// id: if X holds A to B at weight 0.2 and Y arrives for the same key at 0.9, X gets 0.9 and no row
// Y exists. Both merges keep `created_at` and make a deleted row live; the `deleted_at` of the
// given edge counts only for a fresh insert.
constexpr const char* kUpsertEdge =
    "INSERT INTO graph_edges (namespace, id, source_id, target_id, relation, weight, created_at, updated_at, "
    "deleted_at, metadata, target_backend) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON "
    "CONFLICT(namespace, id) DO UPDATE SET source_id = excluded.source_id, target_id = excluded.target_id, "
    "relation = excluded.relation, weight = excluded.weight, updated_at = excluded.updated_at, deleted_at = NULL, "
    "metadata = excluded.metadata, target_backend = excluded.target_backend ON CONFLICT(namespace, source_id, "
    "target_id, relation) DO UPDATE SET weight = excluded.weight, updated_at = excluded.updated_at, deleted_at = "
    "NULL, metadata = excluded.metadata, target_backend = excluded.target_backend";

OperationContext graph_op(std::string_view name) { return {StorageCapability::Graph, name}; }

// `write_edge` binds the store's namespace whatever the edge says, so without this check an edge
// of another namespace would be filed under this one.
std::expected<void, StorageError> check_namespace(const std::string& store_ns, const GraphEdge& edge,
                                                  std::string_view operation) {
    if (edge.namespace_ == store_ns) return {};
    return std::unexpected(StorageError::invalid_input(
        StorageCapability::Graph, std::string(operation),
        fmt::format("edge namespace {} does not match store namespace {}", edge.namespace_, store_ns)));
}

// Runs a single statement and opens no transaction of its own, so that `upsert_edges` can put many
// of these writes into one.
std::expected<void, ErrorSource> write_edge(sqlite3* db, const std::string& ns, const GraphEdge& edge) {
    auto values = stores::edge_values(ns, edge);
    if (!values) return std::unexpected(values.error());
    auto r = stores::execute(db, kUpsertEdge, *values);
    if (!r) return std::unexpected(r.error());
    return {};
}

// `rest` is appended directly after the table name and so has to begin with a space. The columns
// are those `read_edge_row` expects, which makes it the matching reader for these statements.
std::string select_edges(std::string_view rest) {
    return fmt::format("SELECT {} FROM graph_edges{}", stores::kEdgeColumns, rest);
}

// Moves the `annotates` edges aimed at edge `from` onto edge `to` (see
// `GraphStore::move_annotations`).
std::expected<void, ErrorSource> move_edge_annotations(sqlite3* db, const std::string& namespace_, const Uuid& from,
                                                       const Uuid& to, std::int64_t updated_at) {
    // ?1 namespace, ?2 the relation, ?3 the edge whose annotations change,
    // ?4 the other edge, ?5 the time.
    static const std::string same_source =
        "namespace = ?1 AND relation = ?2 AND target_id = ?3 AND source_id IN (SELECT source_id FROM graph_edges "
        "WHERE namespace = ?1 AND relation = ?2 AND target_id = ?4";
    // `same_source` ends inside its subselect, so each statement using it closes the parenthesis.
    // Here the subselect also asks for a live annotation: a deleted one must not bring its
    // counterpart back to life.
    static const std::string revive =
        "UPDATE graph_edges SET deleted_at = NULL, updated_at = ?5 WHERE " + same_source + " AND deleted_at IS NULL)";
    // Takes live and deleted rows alike, since either kind would occupy the key that the last step
    // needs.
    static const std::string drop = "DELETE FROM graph_edges WHERE " + same_source + ")";
    // Moves what is left, deleted annotations included; those stay deleted, as `deleted_at` is not
    // touched.
    static const std::string retarget =
        "UPDATE graph_edges SET target_id = ?4, updated_at = ?5 WHERE namespace = ?1 AND relation = ?2 AND "
        "target_id = ?3";
    const SqlValue ns = SqlValue::text(namespace_);
    const SqlValue rel = SqlValue::text(std::string(as_str(EdgeRelation::Annotates)));
    const SqlValue from_text = SqlValue::text(format_uuid(from));
    const SqlValue to_text = SqlValue::text(format_uuid(to));
    const SqlValue at = SqlValue::integer(updated_at);
    // The order matters. Say P annotates both edges, its annotation of `to` being deleted, and Q
    // annotates only `from`. The first step makes P's annotation of `to` live, the second removes
    // P's annotation of `from`, and the third moves Q's. Dropping first would lose the rows that
    // tell what to revive; moving first would give P two rows with one key. ?3 and ?4 trade places
    // between the first two steps, and the second has no ?5, so it gets four values.
    const std::vector<std::pair<const std::string*, std::vector<SqlValue>>> steps = {
        {&revive, {ns, rel, to_text, from_text, at}},
        {&drop, {ns, rel, from_text, to_text}},
        {&retarget, {ns, rel, from_text, to_text, at}},
    };
    // The steps share one transaction because each is only half a move: after the second alone,
    // sources that annotated both edges are settled while the others still point at `from`.
    return stores::in_transaction(db, [&]() -> std::expected<void, ErrorSource> {
        for (const auto& [sql, params] : steps)
            if (auto done = stores::execute(db, sql->c_str(), params); !done) return std::unexpected(done.error());
        return {};
    });
}

}  // namespace

// The store keeps the namespace that the schema call returns, not the text the caller passed. If
// the schema cannot be set up, no store is made.
std::expected<std::shared_ptr<GraphStore>, DbError> SqliteGraphStore::open(const StoreBackend& backend,
                                                                           std::string_view namespace_) {
    auto ns = ensure_graph_store_schema(backend, namespace_);
    if (!ns) return std::unexpected(std::move(ns.error()));
    return std::make_shared<SqliteGraphStore>(backend, std::move(*ns));
}

// The namespace is checked before a connection is asked for. The call does not tell whether the
// edge was inserted or merged into an existing row, whose id may differ from the one given.
std::expected<void, StorageError> SqliteGraphStore::upsert_edge(GraphEdge edge) {
    if (auto c = check_namespace(namespace_, edge, "upsert_edge"); !c) return c;
    return stores::run_write(backend_, graph_op("upsert_edge"),
                             [&](sqlite3* db) { return write_edge(db, namespace_, edge); });
}

std::expected<BatchWriteSummary, StorageError> SqliteGraphStore::upsert_edges(std::vector<GraphEdge> edges) {
    // The whole batch is checked first, so one edge of a wrong namespace refuses all of them
    // before anything is written.
    for (const GraphEdge& edge : edges) {
        if (auto c = check_namespace(namespace_, edge, "upsert_edges"); !c) return std::unexpected(c.error());
    }
    return stores::write_value<BatchWriteSummary>(
        backend_, graph_op("upsert_edges"), [&](sqlite3* db) -> std::expected<BatchWriteSummary, ErrorSource> {
            auto r = stores::in_transaction(db, [&]() -> std::expected<void, ErrorSource> {
                for (const GraphEdge& edge : edges) {
                    // Edges are written in the order given, so of two with the same key the later
                    // one sets the values while the earlier one's id stays.
                    if (auto w = write_edge(db, namespace_, edge); !w) return w;
                }
                return {};
            });
            if (!r) return std::unexpected(r.error());
            // Reached only when every write succeeded, so both counts are the size of the batch.
            // An edge merged into an existing row counts like an inserted one.
            return BatchWriteSummary{{}, edges.size(), edges.size(), 0};
        });
}

// Finds live edges only; a soft-deleted edge gives the same empty result as an unknown id.
// `get_edge_row` tells the two apart.
std::expected<std::optional<GraphEdge>, StorageError> SqliteGraphStore::get_edge(const Uuid& id) {
    return stores::read_value<std::optional<GraphEdge>>(
        backend_, graph_op("get_edge"), open_graph_reader,
        [&](sqlite3* db) -> std::expected<std::optional<GraphEdge>, ErrorSource> {
            return stores::query_first<GraphEdge>(
                db, select_edges(" WHERE namespace = ?1 AND id = ?2 AND deleted_at IS NULL"),
                {SqlValue::text(namespace_), SqlValue::text(format_uuid(id))}, stores::read_edge_row);
        });
}

// Returns whether a row changed. A soft delete matches live edges only, so a second one returns
// false and keeps the first deletion time. A hard delete removes the row in either state, so it
// still returns true after a soft one.
std::expected<bool, StorageError> SqliteGraphStore::delete_edge(const Uuid& id, DeleteMode mode) {
    return stores::write_value<bool>(backend_, graph_op("delete_edge"), [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
        std::expected<std::int64_t, ErrorSource> changed;
        if (mode == DeleteMode::Hard) {
            changed = stores::execute(db, "DELETE FROM graph_edges WHERE namespace = ?1 AND id = ?2",
                                      {SqlValue::text(namespace_), SqlValue::text(format_uuid(id))});
        } else {
            // ?3 is used twice, so the deletion time and the update time are the same instant.
            changed = stores::execute(
                db,
                "UPDATE graph_edges SET deleted_at = ?3, updated_at = ?3 WHERE namespace "
                "= ?1 AND id = ?2 AND deleted_at IS NULL",
                {SqlValue::text(namespace_), SqlValue::text(format_uuid(id)), SqlValue::integer(now_micros())});
        }
        if (!changed) return std::unexpected(changed.error());
        return *changed > 0;
    });
}

// Returns the row whether live or deleted, so the caller has to look at `deleted_at`.
std::expected<std::optional<GraphEdge>, StorageError> SqliteGraphStore::get_edge_row(const Uuid& id) {
    return stores::read_value<std::optional<GraphEdge>>(
        backend_, graph_op("get_edge_row"), open_graph_reader, [&](sqlite3* db) {
            return stores::query_first<GraphEdge>(db, select_edges(" WHERE namespace = ?1 AND id = ?2"),
                                                  {SqlValue::text(namespace_), SqlValue::text(format_uuid(id))},
                                                  stores::read_edge_row);
        });
}

// Looks up the id in all namespaces of the table, not just the store's own; the namespace is left
// out of the condition on purpose of the question asked.
std::expected<bool, StorageError> SqliteGraphStore::live_edge_anywhere(const Uuid& id) {
    return stores::read_value<bool>(
        backend_, graph_op("live_edge_anywhere"), open_graph_reader, [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
            auto stmt = stores::Statement::prepare(db,
                                                   "SELECT 1 FROM graph_edges WHERE id = ?1 AND deleted_at IS NULL "
                                                   "LIMIT 1");
            if (!stmt) return std::unexpected(stmt.error());
            if (auto b = stmt->bind_text(1, format_uuid(id)); !b) return std::unexpected(b.error());
            // The selected value is never read: whether the step finds a row is already the
            // answer.
            return stmt->step();
        });
}

// Also finds soft-deleted edges, as they still hold the key; at most one row can match. The
// endpoints are compared in the order given, so for a symmetric relation the caller passes them as
// `edge_values` stores them, the smaller first.
std::expected<std::optional<GraphEdge>, StorageError> SqliteGraphStore::find_edge_by_key(const Uuid& source,
                                                                                         const Uuid& target,
                                                                                         EdgeRelation relation) {
    return stores::read_value<std::optional<GraphEdge>>(
        backend_, graph_op("find_edge_by_key"), open_graph_reader,
        [&](sqlite3* db) -> std::expected<std::optional<GraphEdge>, ErrorSource> {
            return stores::query_first<GraphEdge>(
                db, select_edges(" WHERE namespace = ?1 AND source_id = ?2 AND target_id = ?3 AND relation = ?4"),
                {SqlValue::text(namespace_), SqlValue::text(format_uuid(source)), SqlValue::text(format_uuid(target)),
                 SqlValue::text(std::string(as_str(relation)))},
                stores::read_edge_row);
        });
}

// Overwrites the row with this id and returns false when there is none; it never inserts. Unlike
// an upsert it writes `deleted_at` as given, so it can delete or revive an edge, and it does not
// reorder the endpoints of a symmetric relation. A key that another row already holds makes the
// statement fail instead of merging. `created_at` is not written.
std::expected<bool, StorageError> SqliteGraphStore::update_edge_row(const GraphEdge& edge) {
    if (auto c = check_namespace(namespace_, edge, "update_edge_row"); !c) return std::unexpected(c.error());
    return stores::write_value<bool>(
        backend_, graph_op("update_edge_row"), [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
            SqlValue metadata;
            if (edge.metadata) {
                auto text = stores::compact_json(*edge.metadata);
                if (!text) return std::unexpected(text.error());
                metadata = SqlValue::text(std::move(*text));
            }
            // With `created_at` left out, the numbers differ from those of `kUpsertEdge`: ?7 is
            // `updated_at` here. The values of `edge_values` therefore cannot be bound to this
            // statement.
            auto changed = stores::execute(
                db,
                "UPDATE graph_edges SET source_id = ?3, target_id = ?4, relation = ?5, weight = ?6, updated_at = ?7, "
                "deleted_at = ?8, metadata = ?9, target_backend = ?10 WHERE namespace = ?1 AND id = ?2",
                {SqlValue::text(namespace_), SqlValue::text(format_uuid(edge.id)),
                 SqlValue::text(format_uuid(edge.source_id)), SqlValue::text(format_uuid(edge.target_id)),
                 SqlValue::text(std::string(as_str(edge.relation))), SqlValue::real(edge.weight),
                 SqlValue::integer(edge.updated_at),
                 edge.deleted_at ? SqlValue::integer(*edge.deleted_at) : SqlValue::null(), std::move(metadata),
                 SqlValue::text_or_null(edge.target_backend)});
            if (!changed) return std::unexpected(changed.error());
            return *changed > 0;
        });
}

// The caller supplies the time, which goes into the moved annotations and into those of `to` whose
// source also had a live annotation of `from`.
std::expected<void, StorageError> SqliteGraphStore::move_annotations(const Uuid& from, const Uuid& to,
                                                                     std::int64_t updated_at) {
    return stores::run_write(backend_, graph_op("move_annotations"),
                             [&](sqlite3* db) { return move_edge_annotations(db, namespace_, from, to, updated_at); });
}

// Replaces `from` by `to` at both ends of its edges, deleted ones included, and returns how many
// edges were moved or merged. Take A repointed to B, with live edges A to C, A to D and A to B,
// and a deleted B to D of the same relation as A to D. A to C moves, A to D is merged into B to D,
// which becomes live, and A to B would become a loop and is removed. The result is 2.
std::expected<std::uint64_t, StorageError> SqliteGraphStore::repoint_edges(const Uuid& from, const Uuid& to) {
    return stores::write_value<
        std::uint64_t>(backend_, graph_op("repoint_edges"), [&](sqlite3* db) -> std::expected<std::uint64_t, ErrorSource> {
        const SqlValue ns = SqlValue::text(namespace_);
        // All edges are read before the first is changed, so the updates below cannot disturb a
        // running select. The row order fixes which of two edges that end up with the same key is
        // handled first.
        auto edges = stores::query_rows<GraphEdge>(
            db, select_edges(" WHERE namespace = ?1 AND (source_id = ?2 OR target_id = ?2) ORDER BY rowid"),
            {ns, SqlValue::text(format_uuid(from))}, stores::read_edge_row);
        if (!edges) return std::unexpected(edges.error());
        std::uint64_t rewired = 0;
        for (GraphEdge& e : *edges) {
            // Both ends are tested separately, since an edge from the record to itself has to
            // change at both.
            if (e.source_id == from) e.source_id = to;
            if (e.target_id == from) e.target_id = to;
            // A new endpoint can turn the stored order of a symmetric pair around: (3, 7) with 3
            // replaced by 9 becomes (9, 7) and is put back as (7, 9). This has to come before the
            // lookup below, which would otherwise miss an edge stored with the smaller end first.
            if ((e.relation == EdgeRelation::CompetesWith || e.relation == EdgeRelation::ComposedWith) &&
                format_uuid(e.target_id) < format_uuid(e.source_id))
                std::swap(e.source_id, e.target_id);
            const SqlValue id = SqlValue::text(format_uuid(e.id));
            // True for an edge that joined the two records as well as for one that was a loop
            // before. Neither is counted in the result.
            if (e.source_id == e.target_id) {
                // A loop goes, together with the edges annotating it.
                auto dropped = stores::execute(
                    db,
                    "DELETE FROM graph_edges WHERE namespace = ?1 AND ((relation = ?2 AND target_id = ?3) OR "
                    "id = ?3)",
                    {ns, SqlValue::text(std::string(as_str(EdgeRelation::Annotates))), id});
                if (!dropped) return std::unexpected(dropped.error());
                continue;
            }
            const std::int64_t t = now_micros();
            // Looks for the edge that already holds the new key. Deleted rows are included because
            // they would block the update too. The edge's own id is excluded, or it would find
            // itself when its key does not change, as when `from` equals `to`.
            auto twin = stores::query_first<GraphEdge>(
                db,
                select_edges(" WHERE namespace = ?1 AND source_id = ?2 AND target_id = ?3 AND relation = ?4 AND "
                             "id != ?5"),
                {ns, SqlValue::text(format_uuid(e.source_id)), SqlValue::text(format_uuid(e.target_id)),
                 SqlValue::text(std::string(as_str(e.relation))), id},
                stores::read_edge_row);
            if (!twin) return std::unexpected(twin.error());
            if (!*twin) {
                // The key is free, so only the endpoints and the time change. A deleted edge moves
                // as well, stays deleted and is counted.
                auto moved = stores::execute(db,
                                             "UPDATE graph_edges SET source_id = ?3, target_id = ?4, "
                                             "updated_at = ?5 WHERE namespace = ?1 AND id = ?2",
                                             {ns, id, SqlValue::text(format_uuid(e.source_id)),
                                              SqlValue::text(format_uuid(e.target_id)), SqlValue::integer(t)});
                if (!moved) return std::unexpected(moved.error());
                // The list was read up front, so a row may be gone by now: an annotation made by
                // `from` on a loop removed earlier went with that loop. Its update changes nothing
                // and is not counted.
                if (*moved > 0) ++rewired;
                continue;
            }
            // The survivor already has this edge: the moving one goes, its
            // annotations move over, and a live moving edge hands the
            // existing one its values and makes it live.
            const Uuid kept = (*twin)->id;
            auto dropped = stores::execute(db, "DELETE FROM graph_edges WHERE namespace = ?1 AND id = ?2", {ns, id});
            if (!dropped) return std::unexpected(dropped.error());
            // Annotations are found by the id in their `target_id`, so this works although the
            // edge's own row was just deleted. Its time is the one the merged edge gets below.
            if (auto ok = move_edge_annotations(db, namespace_, e.id, kept, t); !ok) return std::unexpected(ok.error());
            // A deleted edge has nothing to pass on: the kept edge stays as it was, live or
            // deleted, and the merge is not counted.
            if (e.deleted_at) continue;
            SqlValue metadata;
            if (e.metadata) {
                auto text = stores::compact_json(*e.metadata);
                if (!text) return std::unexpected(text.error());
                metadata = SqlValue::text(std::move(*text));
            }
            // The values replace those of the kept edge rather than being combined: weights 0.9
            // kept and 0.4 moving give 0.4, and missing metadata on the moving edge is written
            // over what was there. The kept edge retains its id and `created_at`.
            auto updated = stores::execute(
                db,
                "UPDATE graph_edges SET weight = ?3, updated_at = ?4, deleted_at = NULL, target_backend = ?5, "
                "metadata = ?6 WHERE namespace = ?1 AND id = ?2",
                {ns, SqlValue::text(format_uuid(kept)), SqlValue::real(e.weight), SqlValue::integer(t),
                 SqlValue::text_or_null(e.target_backend), std::move(metadata)});
            if (!updated) return std::unexpected(updated.error());
            if (*updated > 0) ++rewired;
        }
        return rewired;
    });
}

// The condition, order and page are put together by `query_page`. Only live edges are returned,
// newest first when no sort key is given.
std::expected<Page<GraphEdge>, StorageError> SqliteGraphStore::query_edges(const EdgeFilter& filter,
                                                                           const std::vector<EdgeSortKey>& sort,
                                                                           PageRequest page) {
    return stores::read_value<Page<GraphEdge>>(backend_, graph_op("query_edges"), open_graph_reader, [&](sqlite3* db) {
        return stores::query_page<GraphEdge>(db, "graph_edges", stores::kEdgeColumns,
                                             stores::edge_filter_where_clause(namespace_, filter),
                                             stores::edge_order_clause(sort), page, stores::read_edge_row);
    });
}

std::expected<std::vector<GraphEdge>, StorageError> SqliteGraphStore::edges_between_live_entities() {
    // An endpoint must be a live entity of the same namespace, so an edge aimed at anything else,
    // such as an annotation of another edge, is left out. ?1 appears three times but is bound
    // once.
    const std::string sql = select_edges(
        " WHERE namespace = ?1 AND deleted_at IS NULL AND source_id IN (SELECT id FROM entities WHERE namespace = ?1 "
        "AND deleted_at IS NULL) AND target_id IN (SELECT id FROM entities WHERE namespace = ?1 AND deleted_at IS "
        "NULL) ORDER BY created_at DESC");
    return stores::read_value<std::vector<GraphEdge>>(
        backend_, graph_op("edges_between_live_entities"), open_graph_reader, [&](sqlite3* db) {
            return stores::query_rows<GraphEdge>(db, sql, {SqlValue::text(namespace_)}, stores::read_edge_row);
        });
}

std::expected<std::uint64_t, StorageError> SqliteGraphStore::count_edges(const EdgeFilter& filter) {
    return stores::read_value<std::uint64_t>(backend_, graph_op("count_edges"), open_graph_reader, [&](sqlite3* db) {
        auto where = stores::edge_filter_where_clause(namespace_, filter);
        // True only when no part of the filter is set, so that the count covers all live edges of
        // the namespace. It has to test each part that `edge_filter_where_clause` turns into a
        // condition: a part added there and not here would be counted as if it were absent. A
        // `created_range` without bounds adds no condition, yet still counts as a filter.
        const bool whole = filter.ids.empty() && filter.source_ids.empty() && filter.target_ids.empty() &&
                           filter.relations.empty() && !filter.min_weight && !filter.max_weight &&
                           !filter.created_range;
        return stores::count_live_or_rows(db, namespace_, "edges", whole, "graph_edges", where);
    });
}

std::expected<std::vector<NeighborHit>, StorageError> SqliteGraphStore::neighbors(const Uuid& id,
                                                                                  const NeighborQuery& query) {
    return stores::read_value<std::vector<NeighborHit>>(backend_, graph_op("neighbors"), open_graph_reader, [&](sqlite3* db) {
        return stores::read_neighbors(db, namespace_, id, query);
    });
}

// Tells which of `ids` are the target of at least one live edge of the given relations; an empty
// list of relations accepts any. Each id is returned once however many edges point at it, and in
// no fixed order.
std::expected<std::vector<Uuid>, StorageError> SqliteGraphStore::edge_targets(
    std::span<const Uuid> ids, const std::vector<EdgeRelation>& relations) {
    // Needed for more than speed: an empty `target_ids` adds no condition to the filter, so the
    // query would return the targets of all live edges.
    if (ids.empty()) return std::vector<Uuid>{};
    EdgeFilter filter;
    filter.target_ids.assign(ids.begin(), ids.end());
    filter.relations = relations;
    return stores::read_value<std::vector<Uuid>>(backend_, graph_op("edge_targets"), open_graph_reader, [&](sqlite3* db) {
        auto where = stores::edge_filter_where_clause(namespace_, filter);
        return stores::query_rows<Uuid>(db, "SELECT DISTINCT target_id FROM graph_edges" + where.sql, where.params,
                                        [](const stores::Statement& row) -> std::expected<Uuid, ErrorSource> {
                                            // The select has a single column, so `read_edge_row`
                                            // cannot read it. An id that does not parse fails the
                                            // whole call.
                                            auto text = row.text(0);
                                            if (!text) return std::unexpected(text.error());
                                            return stores::uuid_column(*text);
                                        });
    });
}

std::expected<std::vector<TraversalPath>, StorageError> SqliteGraphStore::traverse(const TraversalRequest& request) {
    // Answers without asking for a reader. `walk_graph` would return the same empty list.
    if (request.roots.empty()) return std::vector<TraversalPath>{};
    return stores::read_value<std::vector<TraversalPath>>(
        backend_, graph_op("traverse"), open_graph_reader,
        [&](sqlite3* db) { return stores::walk_graph(db, namespace_, request); });
}

// The ids are returned as stored text and not parsed, so this call does not fail on their form as
// the edge readers do.
std::expected<std::vector<std::string>, StorageError> SqliteGraphStore::ids_with_prefix(std::string_view id_start,
                                                                                        std::uint32_t limit) {
    return stores::read_value<std::vector<std::string>>(
        backend_, graph_op("ids_with_prefix"), open_graph_reader, [&](sqlite3* db) {
            return stores::ids_in_prefix_range(db, "graph_edges", false, true, namespace_, id_start, limit);
        });
}

}  // namespace vantu
