// The SQLite entity store over the table `entities`.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "vantu/db/schema.hpp"
#include "vantu/storage/entity_store.hpp"

namespace vantu {

// Serves entity reads and writes from a single SQLite backend description, which is the only state
// an object holds. Callers normally get a store from `open`, which prepares the table first, and
// use `bound_to` to get a sibling whose calls run inside a write scope. Because no namespace is
// kept, the listing and counting methods take one on each call, while lookups, deletes and merges
// by id take none.
class SqliteEntityStore final : public EntityStore {
public:
    using Interface = EntityStore;

    // A copy of this store whose calls join `scope` (null: none); runs no SQL.
    std::shared_ptr<EntityStore> bound_to(WriteScope* scope) const {
        auto copy = std::make_shared<SqliteEntityStore>(*this);
        // Set on the copy alone, so the store this was called on keeps its own scope and its other
        // users are unaffected. The raw pointer doesn't keep the scope alive, so the scope must
        // outlast every call made through the copy.
        copy->backend_.scope = scope;
        return copy;
    }

    // Checks the namespace (it must not be blank; it is not kept), ensures the
    // table and its indexes, and returns the store. It serves every namespace.
    static std::expected<std::shared_ptr<EntityStore>, DbError> open(const StoreBackend& backend,
                                                                     std::string_view namespace_);

    // Only stores the backend. The namespace check and the table setup belong to `open`, so a
    // store constructed directly has had neither.
    explicit SqliteEntityStore(StoreBackend backend) : backend_(std::move(backend)) {}

    std::expected<void, StorageError> upsert_entity(Entity entity) override;
    std::expected<BatchWriteSummary, StorageError> upsert_entities(std::vector<Entity> entities) override;
    std::expected<std::optional<Entity>, StorageError> get_entity(const Uuid& id) override;
    std::expected<bool, StorageError> delete_entity(const Uuid& id, DeleteMode mode) override;
    std::expected<bool, StorageError> mark_merged(const Uuid& id, const Uuid& into, const Uuid& merge_event_id,
                                                  std::int64_t at) override;
    std::expected<Page<Entity>, StorageError> query_entities(std::string_view namespace_, const EntityFilter& filter,
                                                             PageRequest page) override;
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view namespace_,
                                                                          std::string_view id_start,
                                                                          std::uint32_t limit) override;
    // The store keeps no cursor between calls: the caller passes its position in `after`, or
    // nullopt when it has none.
    std::expected<std::vector<Entity>, StorageError> entities_after(std::string_view namespace_,
                                                                    const std::optional<Uuid>& after,
                                                                    std::uint32_t limit) override;
    // The span only borrows the caller's ids, which must stay alive until the call returns.
    std::expected<std::vector<Uuid>, StorageError> ids_in_other_namespaces(std::string_view namespace_,
                                                                           std::span<const Uuid> ids) override;
    std::expected<std::uint64_t, StorageError> count_entities(std::string_view namespace_,
                                                              const EntityFilter& filter) override;
    std::expected<std::vector<Uuid>, StorageError> deleted_entity_ids(std::span<const Uuid> ids) override;
    std::expected<std::vector<RecordLabel>, StorageError> entity_labels(std::string_view namespace_,
                                                                        std::span<const Uuid> ids) override;

private:
    StoreBackend backend_;
};

}  // namespace vantu
