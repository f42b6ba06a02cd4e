#pragma once

// The audit writer: an event store that takes appended events into a queue
// and writes them on a background thread of its own, many events to one
// transaction on the pool's writer. A verb's audit row is a side effect that
// must not fail the verb, so a verb never waits for it: reads keep answering
// while another connection holds the database's write lock.
//
// Reads through the queue, and event reads through a runtime that has the
// queue installed, first wait until every event appended before them is
// written (or failed and logged), so a caller sees its own audit rows.
// Destroying the queue writes what is still queued.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vantu/storage/event_store.hpp"

namespace vantu {

class AuditQueue final : public EventStore {
public:
    explicit AuditQueue(std::shared_ptr<EventStore> inner);
    ~AuditQueue() override;
    AuditQueue(const AuditQueue&) = delete;
    AuditQueue& operator=(const AuditQueue&) = delete;

    // Queued; always succeeds.
    std::expected<void, StorageError> append_event(Event event) override;
    std::expected<BatchWriteSummary, StorageError> append_events(std::vector<Event> events) override;

    std::expected<std::optional<Event>, StorageError> get_event(const Uuid& id) override;
    std::expected<Page<Event>, StorageError> query_events(const EventFilter& filter, PageRequest page) override;
    std::expected<std::uint64_t, StorageError> count_events(const EventFilter& filter) override;
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view id_start,
                                                                          std::uint32_t limit) override;

    // Waits until everything appended before the call has been handled.
    void flush();

    // What `store->ids_with_prefix(id_start, limit)` answers after flush(),
    // for `store`, the event store of namespace `ns` (trimmed), without
    // waiting for the writer: the events of `ns` still queued or being
    // written are looked for here. Only when a write fails meanwhile does it
    // flush and ask the store again.
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix_of(EventStore& store, std::string_view ns,
                                                                             std::string_view id_start,
                                                                             std::uint32_t limit);

private:
    void run();

    std::shared_ptr<EventStore> inner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<Event> queued_;
    // The identifiers and namespaces of the events being written now.
    std::vector<std::pair<Uuid, std::string>> writing_;
    std::uint64_t failed_writes_ = 0;  // batches whose write failed, ever
    std::uint64_t appended_ = 0;       // events ever queued
    std::uint64_t handled_ = 0;        // events ever written or dropped
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vantu
