#pragma once

// The audit writer: an event store that takes appended events into a queue
// and writes them on a background thread of its own, many events to one
// transaction on the pool's writer. A verb's audit row is a side effect that
// must not fail the verb, so a verb never waits for it: reads keep answering
// while another connection holds the database's write lock.
//
// The writer waits for the database as a request's writes do: it takes the
// write turn of the pool's gate (in arrival order, without time limit) before
// it takes events from the queue, and writes them under that turn. A try
// waits about a second for a lock another process holds (BusyWaitLimit) and
// gives the turn back: a write of this process then waits for that lock once,
// in its own busy wait, not behind the writer's as well. A write that fails
// for a reason that may pass (the database busy or locked by another process,
// a wait for the writer that ran out) leaves its events queued, in order, and
// is tried again after a pause that grows with each failure in a row. Only
// events the store refuses for good are dropped, and logged with their
// count; so are events beyond `kMaxQueuedEvents`, which only a database
// locked for ever can pile up: those are counted in one line a minute at most
// (the number dropped since the line before, and the total), and what no line
// has counted yet is logged when the queue ends.
//
// Reads through the queue, and event reads through a runtime that has the
// queue installed, first wait until every event appended before them is
// written or dropped, or a write tried since has failed, so a caller sees its
// own audit rows. A thread that holds a turn the writer would wait for (see
// OperationGate::held_here_against_writes) never waits for the writer: it
// writes the queued events itself, under its own turn, unless it holds the
// writer connection already, in which case it reads without them.
// Destroying the queue writes what is still queued with one last try, which
// waits the pool's whole busy wait (bounded once the pool's exit has begun,
// see Pool::begin_exit); what that leaves is logged with its count.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vantu/storage/event_store.hpp"

namespace vantu {

class Pool;

class AuditQueue final : public EventStore {
public:
    // Events queued and not yet written beyond which new ones are dropped.
    static constexpr std::size_t kMaxQueuedEvents = 100'000;

    // `pool` is the database `inner` writes to; without one (a store of
    // another kind) the writer takes no turn.
    AuditQueue(std::shared_ptr<EventStore> inner, std::shared_ptr<Pool> pool);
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

    // Waits until everything appended before the call has been written or
    // dropped, or a write tried after the call began has failed (see above
    // for a thread that holds a turn).
    void flush();

    // What `store->ids_with_prefix(id_start, limit)` answers after flush(),
    // for `store`, the event store of namespace `ns` (trimmed), without
    // waiting for the writer: the events of `ns` still queued or being
    // written are looked for here. Only when events are dropped meanwhile
    // does it flush and ask the store again.
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix_of(EventStore& store, std::string_view ns,
                                                                             std::string_view id_start,
                                                                             std::uint32_t limit);

private:
    // What one write of a batch came to.
    struct Written {
        std::size_t stored = 0;
        std::vector<Event> again;  // to be tried again, in order
        std::string failure;       // why they were not written
        std::size_t refused = 0;
        std::string refusal;  // the first refusal's text
    };

    void run();
    // Takes every queued event for writing; called with the mutex held.
    std::vector<Event> take_queued();
    // Writes the batch with the store; called without the mutex.
    Written write_batch(const std::vector<Event>& batch);
    // Accounts for a written batch; `last` drops what would be tried again.
    // Called with the mutex held.
    void settle(const std::vector<Event>& batch, Written written, bool last);
    // A thread holding a turn the writer waits for writes the queue itself.
    void write_queued_here();
    // Logs the events dropped at the cap that no line has counted yet, when
    // the last such line is a minute old (or there is none) or `at_exit`.
    // Called without the mutex.
    void report_cap_drops(bool at_exit);

    std::shared_ptr<EventStore> inner_;
    std::shared_ptr<Pool> pool_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Event> queued_;
    // The identifiers and namespaces of the events being written now.
    std::vector<std::pair<Uuid, std::string>> writing_;
    std::uint64_t dropped_ = 0;           // events ever dropped
    std::uint64_t failed_attempts_ = 0;   // writes ever failed for a reason that may pass
    std::uint64_t appended_ = 0;          // events ever queued
    std::uint64_t handled_ = 0;           // events ever written or dropped
    std::chrono::milliseconds pause_{0};  // before the next try, after failures in a row
    std::uint64_t cap_unreported_ = 0;    // dropped at the cap, not yet counted in the log
    std::uint64_t cap_reported_total_ = 0;
    std::optional<std::chrono::steady_clock::time_point> cap_reported_;  // the last such line
    bool hurry_ = false;                                                 // a flush waits: the pause is cut short
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vantu
