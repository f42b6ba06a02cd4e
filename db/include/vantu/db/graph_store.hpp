// The SQLite graph-edge store over the table `graph_edges`, bound to one namespace.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vantu/db/schema.hpp"
#include "vantu/storage/graph_store.hpp"

namespace vantu {

// Keeps graph edges in SQLite for a single namespace, behind the GraphStore interface. A store
// normally comes from `open`, which prepares the table before anything is read or written.
// `bound_to` then derives a copy that differs only in its write scope, so one opened store can
// serve calls inside and outside a scope. Calls report failure through `std::expected`.
class SqliteGraphStore final : public GraphStore {
public:
    using Interface = GraphStore;

    // A copy of this store whose calls join `scope` (null: none); runs no SQL.
    std::shared_ptr<GraphStore> bound_to(WriteScope* scope) const {
        // Copying `*this` carries over the backend and the namespace, so the copy needs no second
        // `open`; the original keeps its own scope, because the method is const.
        auto copy = std::make_shared<SqliteGraphStore>(*this);
        // The scope arrives as a bare pointer, so the caller must keep it alive for as long as the
        // copy may use it.
        copy->backend_.scope = scope;
        return copy;
    }

    // Refuses an empty namespace, ensures the table and its indexes, and
    // returns the store bound to the namespace.
    static std::expected<std::shared_ptr<GraphStore>, DbError> open(const StoreBackend& backend,
                                                                    std::string_view namespace_);

    // Stores its arguments without checking the namespace or touching the database; `open` does
    // both, so a direct caller must have met those conditions already.
    SqliteGraphStore(StoreBackend backend, std::string namespace_)
        : backend_(std::move(backend)), namespace_(std::move(namespace_)) {}

    std::expected<void, StorageError> upsert_edge(GraphEdge edge) override;
    std::expected<BatchWriteSummary, StorageError> upsert_edges(std::vector<GraphEdge> edges) override;
    // Two layers to test: an error means the lookup failed, while a successful result holding an
    // empty optional means no edge was returned.
    std::expected<std::optional<GraphEdge>, StorageError> get_edge(const Uuid& id) override;
    std::expected<bool, StorageError> delete_edge(const Uuid& id, DeleteMode mode) override;
    std::expected<std::optional<GraphEdge>, StorageError> get_edge_row(const Uuid& id) override;
    std::expected<bool, StorageError> live_edge_anywhere(const Uuid& id) override;
    std::expected<std::optional<GraphEdge>, StorageError> find_edge_by_key(const Uuid& source, const Uuid& target,
                                                                           EdgeRelation relation) override;
    std::expected<bool, StorageError> update_edge_row(const GraphEdge& edge) override;
    std::expected<void, StorageError> move_annotations(const Uuid& from, const Uuid& to,
                                                       std::int64_t updated_at) override;
    std::expected<std::uint64_t, StorageError> repoint_edges(const Uuid& from, const Uuid& to) override;
    std::expected<Page<GraphEdge>, StorageError> query_edges(const EdgeFilter& filter,
                                                             const std::vector<EdgeSortKey>& sort,
                                                             PageRequest page) override;
    std::expected<std::vector<GraphEdge>, StorageError> edges_between_live_entities() override;
    std::expected<std::uint64_t, StorageError> count_edges(const EdgeFilter& filter) override;
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view id_start,
                                                                          std::uint32_t limit) override;
    std::expected<std::vector<NeighborHit>, StorageError> neighbors(const Uuid& id,
                                                                    const NeighborQuery& query) override;
    // The span does not own the ids, so the caller's array must stay valid until the call returns.
    std::expected<std::vector<Uuid>, StorageError> edge_targets(std::span<const Uuid> ids,
                                                                const std::vector<EdgeRelation>& relations) override;
    std::expected<std::vector<TraversalPath>, StorageError> traverse(const TraversalRequest& request) override;

    // The reference points into this object and must not outlive it.
    const std::string& namespace_name() const { return namespace_; }

private:
    StoreBackend backend_;
    std::string namespace_;
};

}  // namespace vantu
