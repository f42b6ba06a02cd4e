#include "vantu/runtime/audit_queue.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "vantu/db/pool.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kAuditQueueTarget = "vantu_runtime::pack";
constexpr std::string_view kAuditWriteFailed = "audit event store write failed (non-fatal)";

// The pause before the next try after failures in a row: 10 ms, doubled
// with each failure, at most 2 s (the busy wait of each try comes on top).
constexpr std::chrono::milliseconds kFirstAuditPause{10};
constexpr std::chrono::milliseconds kLongestAuditPause{2000};
// The longest a try waits for a lock another process holds, holding the
// write turn meanwhile; the last try at exit waits the whole busy wait.
constexpr std::chrono::milliseconds kAuditTryBusyWait{1000};
// Events dropped at the queue's cap are counted in the log at most this often
// (and what is left at exit).
constexpr std::chrono::seconds kAuditCapReportEvery{60};

}  // namespace

AuditQueue::AuditQueue(std::shared_ptr<EventStore> inner, std::shared_ptr<Pool> pool)
    : inner_(std::move(inner)), pool_(std::move(pool)) {
    worker_ = std::thread([this] { run(); });
}

AuditQueue::~AuditQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    report_cap_drops(true);
}

std::expected<void, StorageError> AuditQueue::append_event(Event event) {
    std::vector<Event> one;
    one.push_back(std::move(event));
    (void)append_events(std::move(one));
    return {};
}

std::expected<BatchWriteSummary, StorageError> AuditQueue::append_events(std::vector<Event> events) {
    BatchWriteSummary summary;
    summary.attempted = summary.affected = events.size();
    std::size_t over = 0;
    {
        std::lock_guard lock(mutex_);
        // The events being written count: they are queued again when their
        // write may pass.
        const std::size_t held = queued_.size() + writing_.size();
        const std::size_t room = kMaxQueuedEvents - std::min(kMaxQueuedEvents, held);
        over = events.size() - std::min(room, events.size());
        for (std::size_t i = 0; i + over < events.size(); ++i) queued_.push_back(std::move(events[i]));
        appended_ += events.size();
        handled_ += over;
        dropped_ += over;
        cap_unreported_ += over;
    }
    if (over > 0) report_cap_drops(false);
    wake_.notify_one();
    return summary;
}

void AuditQueue::flush() {
    if (pool_ && pool_->gate().held_here_against_writes()) {
        write_queued_here();
        return;
    }
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appended_;
    const std::uint64_t failures = failed_attempts_;
    if (handled_ >= target) return;
    hurry_ = true;
    wake_.notify_all();
    done_.wait(lock, [&] { return handled_ >= target || failed_attempts_ != failures; });
}

void AuditQueue::write_queued_here() {
    // Holding the writer, its reads go without the queued events.
    if (pool_->writer_held_here()) return;
    std::unique_lock lock(mutex_);
    std::vector<Event> batch = take_queued();
    if (!batch.empty()) {
        lock.unlock();
        Written written = write_batch(batch);
        lock.lock();
        settle(batch, std::move(written), false);
    }
    // Another holder of a read turn may be writing some: they never wait for
    // this thread while they do.
    done_.wait(lock, [&] { return writing_.empty(); });
}

std::expected<std::optional<Event>, StorageError> AuditQueue::get_event(const Uuid& id) {
    flush();
    return inner_->get_event(id);
}

std::expected<Page<Event>, StorageError> AuditQueue::query_events(const EventFilter& filter, PageRequest page) {
    flush();
    return inner_->query_events(filter, page);
}

std::expected<std::uint64_t, StorageError> AuditQueue::count_events(const EventFilter& filter) {
    flush();
    return inner_->count_events(filter);
}

std::expected<std::vector<std::string>, StorageError> AuditQueue::ids_with_prefix(std::string_view id_start,
                                                                                  std::uint32_t limit) {
    flush();
    return inner_->ids_with_prefix(id_start, limit);
}

std::expected<std::vector<std::string>, StorageError> AuditQueue::ids_with_prefix_of(EventStore& store,
                                                                                     std::string_view ns,
                                                                                     std::string_view id_start,
                                                                                     std::uint32_t limit) {
    // The events not yet written are read before the store is: an event that
    // is written meanwhile is then found twice, never missed. An event whose
    // write failed for a reason that may pass is queued again before it
    // leaves the events being written.
    const std::string start = ascii_lower(id_start);
    std::vector<Uuid> pending;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        dropped = dropped_;
        auto look = [&](const Uuid& id, std::string_view event_ns) {
            if (event_ns == ns && format_uuid(id).starts_with(start)) pending.push_back(id);
        };
        for (const Event& e : queued_) look(e.id, e.namespace_);
        for (const auto& [id, event_ns] : writing_) look(id, event_ns);
    }
    auto stored = store.ids_with_prefix(id_start, limit);
    if (!stored) return stored;
    bool dropped_meanwhile = false;
    {
        std::lock_guard lock(mutex_);
        dropped_meanwhile = dropped != dropped_;
    }
    if (dropped_meanwhile) {
        // A pending event may be gone: answer as the store does once
        // everything appended before is handled.
        flush();
        return store.ids_with_prefix(id_start, limit);
    }
    for (const Uuid& id : pending) {
        std::string text = format_uuid(id);  // as the store keeps it
        if (std::find(stored->begin(), stored->end(), text) == stored->end()) stored->push_back(std::move(text));
    }
    std::sort(stored->begin(), stored->end());
    if (stored->size() > limit) stored->resize(limit);
    return stored;
}

std::vector<Event> AuditQueue::take_queued() {
    std::vector<Event> batch(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
    queued_.clear();
    for (const Event& e : batch) writing_.emplace_back(e.id, e.namespace_);
    return batch;
}

AuditQueue::Written AuditQueue::write_batch(const std::vector<Event>& batch) {
    Written out;
    auto written = inner_->append_events(batch);
    if (written && written->failed == 0) {
        out.stored = batch.size();
        return out;
    }
    if (written) {  // a store that writes what it can and counts the rest
        out.refused = std::min<std::size_t>(written->failed, batch.size());
        out.stored = batch.size() - out.refused;
        out.refusal = written->first_error;
        return out;
    }
    if (failure_may_pass(written.error())) {
        out.again = batch;
        out.failure = written.error().to_string();
        return out;
    }
    if (batch.size() == 1) {
        out.refused = 1;
        out.refusal = written.error().to_string();
        return out;
    }
    // Refused: each event is written alone, so that only those the store
    // refuses are lost.
    for (const Event& e : batch) {
        auto one = inner_->append_event(e);
        if (one) {
            ++out.stored;
        } else if (failure_may_pass(one.error())) {
            out.again.push_back(e);
            if (out.failure.empty()) out.failure = one.error().to_string();
        } else {
            ++out.refused;
            if (out.refusal.empty()) out.refusal = one.error().to_string();
        }
    }
    return out;
}

void AuditQueue::settle(const std::vector<Event>& batch, Written written, bool last) {
    if (!batch.empty()) {
        // The batch's entries were added together when it was taken.
        const Uuid& first_id = batch.front().id;
        auto first = std::find_if(writing_.begin(), writing_.end(), [&](const auto& w) { return w.first == first_id; });
        const auto count = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(batch.size()), writing_.end() - first);
        writing_.erase(first, first + count);
    }
    std::size_t refused = written.refused;
    std::string refusal = std::move(written.refusal);
    if (!written.again.empty() && last) {
        refused += written.again.size();
        if (refusal.empty()) refusal = "not written before exit: " + written.failure;
    } else if (!written.again.empty()) {
        log_info(kAuditQueueTarget, "audit event store busy; events kept to be written again",
                 {{"events", std::to_string(written.again.size())}, {"error", written.failure}});
        queued_.insert(queued_.begin(), std::make_move_iterator(written.again.begin()),
                       std::make_move_iterator(written.again.end()));
        ++failed_attempts_;
        pause_ = pause_.count() == 0 ? kFirstAuditPause : std::min(pause_ * 2, kLongestAuditPause);
    } else {
        pause_ = std::chrono::milliseconds(0);
    }
    handled_ += written.stored + refused;
    dropped_ += refused;
    if (refused > 0)
        log_warn(kAuditQueueTarget, kAuditWriteFailed, {{"events", std::to_string(refused)}, {"error", refusal}});
    done_.notify_all();
}

void AuditQueue::report_cap_drops(bool at_exit) {
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (cap_unreported_ == 0) return;
        if (!at_exit && cap_reported_ && now - *cap_reported_ < kAuditCapReportEvery) return;
        count = std::exchange(cap_unreported_, 0);
        cap_reported_total_ += count;
        total = cap_reported_total_;
        cap_reported_ = now;
    }
    // The running total keeps the line apart from an earlier one with the
    // same count, which the log would leave out as a repeat.
    log_warn(kAuditQueueTarget, kAuditWriteFailed,
             {{"events", std::to_string(count)},
              {"error", "the audit queue holds " + std::to_string(kMaxQueuedEvents) + " events not yet written"},
              {"dropped_at_cap_in_all", std::to_string(total)}});
}

void AuditQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopping with nothing left
        if (pause_.count() > 0 && !stopping_) {
            wake_.wait_for(lock, pause_, [&] { return stopping_ || hurry_; });
            hurry_ = false;
            if (queued_.empty()) continue;  // written meanwhile by a holder of a turn
        }
        const bool last = stopping_;
        lock.unlock();
        // The write turn first: while this thread waits for it, a thread
        // holding a turn it waits for may write the queue itself.
        std::optional<OperationGate::Turn> turn;
        if (pool_) turn.emplace(pool_->gate().take(OperationGate::Access::Write));
        lock.lock();
        std::vector<Event> batch = take_queued();
        if (batch.empty()) continue;
        lock.unlock();
        Written written;
        if (last) {
            written = write_batch(batch);
        } else {
            // A short wait, so that a write of this process meets another
            // process's lock once, in its own busy wait, not behind this one.
            BusyWaitLimit brief(kAuditTryBusyWait);
            written = write_batch(batch);
        }
        turn.reset();
        report_cap_drops(false);
        lock.lock();
        settle(batch, std::move(written), last);
    }
}

}  // namespace vantu
