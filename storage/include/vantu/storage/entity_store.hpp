// The entity store interface. The namespace is given per call; operations by
// identifier find the row whatever its namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantu/storage/entity.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/storage/store_types.hpp"

namespace vantu {

class EntityStore {
public:
    virtual ~EntityStore() = default;

    // Writes the entity, replacing every column of an existing row with the same id
    // (which revives a soft-deleted one).
    virtual std::expected<void, StorageError> upsert_entity(Entity entity) = 0;
    // Writes the list in one transaction; a failing entity is counted and skipped.
    virtual std::expected<BatchWriteSummary, StorageError> upsert_entities(std::vector<Entity> entities) = 0;
    // The live entity with that id, or nothing.
    virtual std::expected<std::optional<Entity>, StorageError> get_entity(const Uuid& id) = 0;
    // True when a row changed.
    virtual std::expected<bool, StorageError> delete_entity(const Uuid& id, DeleteMode mode) = 0;
    // Retires the live entity `id` after a merge into `into`: soft-deleted at
    // `at` (also its `updated_at`), with `merged_into` and `merge_event_id`
    // set. False when no live row has that id.
    virtual std::expected<bool, StorageError> mark_merged(const Uuid& id, const Uuid& into, const Uuid& merge_event_id,
                                                          std::int64_t at) = 0;
    // Live entities of the namespace matching the filter, newest first, with the total.
    virtual std::expected<Page<Entity>, StorageError> query_entities(std::string_view namespace_,
                                                                     const EntityFilter& filter, PageRequest page) = 0;
    // Up to `limit` live entities of the namespace whose id text sorts after
    // `after` (from the first without it), in ascending id order: a walk over
    // the namespace whose cost does not grow with its position.
    virtual std::expected<std::vector<Entity>, StorageError> entities_after(std::string_view namespace_,
                                                                            const std::optional<Uuid>& after,
                                                                            std::uint32_t limit) = 0;
    // The listed ids whose rows, live or soft-deleted, belong to a namespace
    // other than `namespace_`, in any order.
    virtual std::expected<std::vector<Uuid>, StorageError> ids_in_other_namespaces(std::string_view namespace_,
                                                                                   std::span<const Uuid> ids) = 0;
    virtual std::expected<std::uint64_t, StorageError> count_entities(std::string_view namespace_,
                                                                      const EntityFilter& filter) = 0;
    // The listed ids whose entity rows are soft-deleted, whatever their
    // namespace, in any order.
    // The stored identifiers of the namespace's live entities that begin with
    // `id_start` (ASCII case ignored), in identifier order, at most `limit`.
    virtual std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view namespace_,
                                                                                  std::string_view id_start,
                                                                                  std::uint32_t limit) = 0;
    virtual std::expected<std::vector<Uuid>, StorageError> deleted_entity_ids(std::span<const Uuid> ids) = 0;
    // The label of every entity of the namespace among the ids, live or
    // soft-deleted, in any order.
    virtual std::expected<std::vector<RecordLabel>, StorageError> entity_labels(std::string_view namespace_,
                                                                                std::span<const Uuid> ids) = 0;
};

}  // namespace vantu
