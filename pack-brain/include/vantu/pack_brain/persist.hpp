// Durable brain states, one per namespace. A namespace's state lives in
// memory behind its own lock; on disk it is the namespace's snapshot row
// (`brain_profile_snapshots`, profile "__brain__") plus the rows of the
// append-only event log (`brain_event_log`) it does not include yet. The
// snapshot records the highest log row it includes, so a load replays exactly
// the rows above it, in row order.
//
// Several processes serve one database file, so the state in memory is a copy
// of the stored one: before it is read or changed it is brought up to date
// (`NamespaceBrain::catch_up`): a snapshot row another process wrote makes it
// reload, log rows it lacks are applied. A change catches up inside its unit
// of writes, so a snapshot it stores includes every logged event of every
// process.
//
// Contract: every change to a state is made inside one unit of writes
// together with the rows that make it durable; the lock order is writer
// first, then the namespace lock. Failures are RuntimeError::Internal "brain
// persistence {step}: {detail}".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantu/pack_brain/state.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/types/event.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::brain {

// The number of logged events after which the state's snapshot is rewritten.
inline constexpr std::uint64_t kSnapshotEvery = 5;

// A state as stored: the state, and the highest log row it includes.
struct LoadedBrain {
    BrainState state;
    std::int64_t last_log_id = 0;
    std::int64_t snapshot_stamp = 0;  // updated_at of the snapshot row read; 0 without one
};

// Reads the namespace's snapshot (validated) and replays the log rows it does
// not include; without a snapshot row, the default state and the whole log.
// Rows that do not read as events are skipped.
std::expected<LoadedBrain, RuntimeError> load_brain(const Runtime& rt, std::string_view ns);

// Appends the event to the log, served by `profile_id`; the new row's id.
std::expected<std::int64_t, RuntimeError> append_brain_event(const Runtime& rt, std::string_view ns, const Event& event,
                                                             std::string_view profile_id);

// Writes (inserts or replaces) the namespace's snapshot row; its updated_at.
std::expected<std::int64_t, RuntimeError> store_brain_snapshot(const Runtime& rt, std::string_view ns, const BrainState& state,
                                                       std::int64_t last_log_id);

// One namespace's live state. `mutex` guards every other member.
struct NamespaceBrain {
    explicit NamespaceBrain(std::string ns, LoadedBrain loaded)
        : ns(std::move(ns)),
          state(std::move(loaded.state)),
          last_log_id(loaded.last_log_id),
          snapshot_stamp(loaded.snapshot_stamp) {}

    const std::string ns;
    std::mutex mutex;
    BrainState state;
    std::int64_t last_log_id = 0;
    std::int64_t snapshot_stamp = 0;  // updated_at of the snapshot row the state includes
    std::uint64_t events_since_snapshot = 0;
    // The pool's commit generation when the state was last found current.
    std::optional<std::uint64_t> checked_generation;

    // Changes made inside a unit of writes that has not ended yet; one whose
    // unit ended without committing makes the state reload.
    struct PendingWrite {
        std::weak_ptr<void> alive;
        std::shared_ptr<std::atomic<bool>> committed;
    };
    std::vector<PendingWrite> pending;

    // With `mutex` held: reloads the state when a change to it was rolled
    // back, then brings it up to the stored state (`catch_up`).
    std::expected<void, RuntimeError> refresh(const Runtime& rt);
    // With `mutex` held: a snapshot row written since the state's own makes
    // it reload; log rows above `last_log_id` are applied in row order.
    // Outside a unit of writes the stored data is looked at only after a
    // commit (the pool's commit generation moved), and not while a change
    // of this process is not committed yet.
    std::expected<void, RuntimeError> catch_up(const Runtime& rt);
    // With `mutex` held, after a change made through `tx`: remembers it until
    // its unit of writes ends.
    void track(const Runtime& tx);
};

// The states of the namespaces served so far in this process.
class BrainNamespaces {
public:
    // The namespace's state, loaded on first use. A failed load keeps
    // nothing, so the next call tries again.
    std::expected<std::shared_ptr<NamespaceBrain>, RuntimeError> get(const Runtime& rt, const std::string& ns) const;

private:
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<NamespaceBrain>> states_;
};

}  // namespace vantu::brain
