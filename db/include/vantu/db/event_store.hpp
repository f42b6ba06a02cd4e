// The SQLite event store over the tables `events` and `event_observations`;
// it reads one namespace and appends events under their own namespaces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vantu/db/schema.hpp"
#include "vantu/storage/event_store.hpp"

namespace vantu {

class SqliteEventStore final : public EventStore {
public:
    using Interface = EventStore;

    // A copy of this store whose calls join `scope` (null: none); runs no SQL.
    std::shared_ptr<EventStore> bound_to(WriteScope* scope) const {
        auto copy = std::make_shared<SqliteEventStore>(*this);
        copy->backend_.scope = scope;
        return copy;
    }

    // Refuses a blank namespace, ensures both tables and their indexes, and
    // returns the store bound to the trimmed namespace.
    static std::expected<std::shared_ptr<EventStore>, DbError> open(const StoreBackend& backend,
                                                                    std::string_view namespace_);

    SqliteEventStore(StoreBackend backend, std::string namespace_)
        : backend_(std::move(backend)), namespace_(std::move(namespace_)) {}

    std::expected<void, StorageError> append_event(Event event) override;
    std::expected<BatchWriteSummary, StorageError> append_events(std::vector<Event> events) override;
    std::expected<std::optional<Event>, StorageError> get_event(const Uuid& id) override;
    std::expected<Page<Event>, StorageError> query_events(const EventFilter& filter, PageRequest page) override;
    std::expected<std::uint64_t, StorageError> count_events(const EventFilter& filter) override;
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view id_start,
                                                                          std::uint32_t limit) override;

    const std::string& namespace_name() const { return namespace_; }

private:
    StoreBackend backend_;
    std::string namespace_;
};

}  // namespace vantu
