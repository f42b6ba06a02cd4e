#include "vantu/runtime/audit_queue.hpp"

#include <algorithm>

#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kAuditQueueTarget = "vantu_runtime::pack";

}  // namespace

AuditQueue::AuditQueue(std::shared_ptr<EventStore> inner) : inner_(std::move(inner)) {
    worker_ = std::thread([this] { run(); });
}

AuditQueue::~AuditQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

std::expected<void, StorageError> AuditQueue::append_event(Event event) {
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(event));
        ++appended_;
    }
    wake_.notify_one();
    return {};
}

std::expected<BatchWriteSummary, StorageError> AuditQueue::append_events(std::vector<Event> events) {
    BatchWriteSummary summary;
    summary.attempted = summary.affected = events.size();
    {
        std::lock_guard lock(mutex_);
        for (Event& e : events) queued_.push_back(std::move(e));
        appended_ += events.size();
    }
    wake_.notify_one();
    return summary;
}

void AuditQueue::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appended_;
    done_.wait(lock, [&] { return handled_ >= target; });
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
    // is written meanwhile is then found twice, never missed.
    const std::string start = ascii_lower(id_start);
    std::vector<Uuid> pending;
    std::uint64_t failures = 0;
    {
        std::lock_guard lock(mutex_);
        failures = failed_writes_;
        auto look = [&](const Uuid& id, std::string_view event_ns) {
            if (event_ns == ns && format_uuid(id).starts_with(start)) pending.push_back(id);
        };
        for (const Event& e : queued_) look(e.id, e.namespace_);
        for (const auto& [id, event_ns] : writing_) look(id, event_ns);
    }
    auto stored = store.ids_with_prefix(id_start, limit);
    if (!stored) return stored;
    bool failed_meanwhile = false;
    {
        std::lock_guard lock(mutex_);
        failed_meanwhile = failures != failed_writes_;
    }
    if (failed_meanwhile) {
        // A failed write may have dropped a pending event: answer as the
        // store does once everything appended before is handled.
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

void AuditQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopping with nothing left
        std::vector<Event> batch = std::move(queued_);
        queued_.clear();
        writing_.clear();
        for (const Event& e : batch) writing_.emplace_back(e.id, e.namespace_);
        lock.unlock();
        const std::size_t count = batch.size();
        auto written = inner_->append_events(std::move(batch));
        if (!written) {
            log_warn(kAuditQueueTarget, "audit event store write failed (non-fatal)",
                     {{"events", std::to_string(count)}, {"error", written.error().to_string()}});
        } else if (written->failed > 0) {
            log_warn(kAuditQueueTarget, "audit event store write failed (non-fatal)",
                     {{"events", std::to_string(written->failed)}, {"error", written->first_error}});
        }
        lock.lock();
        if (!written || written->failed > 0) ++failed_writes_;
        writing_.clear();
        handled_ += count;
        done_.notify_all();
    }
}

}  // namespace vantu
