/*
 * Keeps each namespace's brain state in the database as one snapshot row plus an event log, and
 * keeps the copy in memory in step with both. BrainNamespaces::get loads a state on first use by
 * reading the snapshot and replaying the log rows it lacks. After that, refresh first deals with
 * changes whose unit rolled back and then lets catch_up compare the snapshot's stamp and replay
 * new rows. A changed state is written by store_brain_snapshot, and track then records the unit it
 * depends on. The last applied row id and the stamp must always describe the state held beside
 * them, or events are lost or applied twice.
 */
#include "vantu/pack_brain/persist.hpp"

#include <algorithm>

#include "vantu/db/sql.hpp"
#include "vantu/pack_brain/learning.hpp"
#include "vantu/pack_brain/records.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::brain {

namespace {

// Fills the profile_id column of the snapshot row, which holds the namespace's whole state and not
// that of a single profile.
constexpr std::string_view kSnapshotRowProfile = "__brain__";

RuntimeError persistence_error(std::string_view step, const std::string& detail) {
    return RuntimeError::internal("brain persistence " + std::string(step) + ": " + detail);
}

std::expected<std::unique_ptr<SqlReader>, RuntimeError> brain_reader(const Runtime& rt) {
    auto reader = rt.sql_access()->reader();
    if (!reader) return std::unexpected(persistence_error("reader", reader.error().to_string()));
    return std::move(*reader);
}

std::expected<std::unique_ptr<SqlWriter>, RuntimeError> brain_writer(const Runtime& rt) {
    auto writer = rt.sql_access()->writer();
    if (!writer) return std::unexpected(persistence_error("writer", writer.error().to_string()));
    return std::move(*writer);
}

// Applies the log rows `replay` selects (id, payload) to `loaded`, raising
// its last row id; rows that do not read as events count only for the id.
std::expected<void, RuntimeError> replay_brain_rows(SqlReader& reader, SqlStatement replay, LoadedBrain& loaded) {
    // All rows are fetched before the first is applied, so a failed query leaves loaded unchanged.
    auto rows = reader.query_all(std::move(replay));
    if (!rows) return std::unexpected(persistence_error("load events", rows.error().to_string()));
    for (const SqlRow& r : *rows) {
        // The maximum matters because load_brain may order rows by created_at: ids arriving as 7,
        // then 5, must leave 7. Counting unreadable rows as well keeps them from being selected
        // again.
        if (const SqlValue* id = r.get("id"); id != nullptr && id->as_integer() != nullptr)
            loaded.last_log_id = std::max(loaded.last_log_id, *id->as_integer());
        const SqlValue* payload = r.get("payload");
        if (payload == nullptr || payload->as_text() == nullptr) continue;
        auto event = read_event_text(*payload->as_text());
        if (!event) continue;
        apply_feedback_event(loaded.state, *event);
    }
    return {};
}

// The comparison is strict, so the row with last_log_id itself is not applied again; 0 asks for
// the log from its start.
SqlStatement brain_rows_after(std::string_view ns, std::int64_t last_log_id) {
    return SqlStatement{"SELECT id, payload FROM brain_event_log WHERE namespace = ?1 AND id > ?2 ORDER BY id ASC",
                        {SqlValue::text(std::string(ns)), SqlValue::integer(last_log_id)},
                        "brain_events_replay"};
}

}  // namespace

std::expected<LoadedBrain, RuntimeError> load_brain(const Runtime& rt, std::string_view ns) {
    VANTU_LET(reader, brain_reader(rt));
    auto row = reader->query_row(SqlStatement{
        "SELECT snapshot_json, updated_at FROM brain_profile_snapshots WHERE profile_id = ?1 AND namespace = ?2 "
        "ORDER BY updated_at DESC LIMIT 1",
        {SqlValue::text(std::string(kSnapshotRowProfile)), SqlValue::text(std::string(ns))},
        "brain_snapshot_load"});
    if (!row) return std::unexpected(persistence_error("load snapshot", row.error().to_string()));

    // Without a snapshot row the state starts fresh, with stamp 0, and the replay from id 0
    // rebuilds it from the whole log.
    LoadedBrain loaded{BrainState::make(), 0, 0};
    // Which log rows the state lacks: above a recorded row id, else (rows
    // written before snapshots recorded one) newer than the snapshot.
    SqlStatement replay = brain_rows_after(ns, 0);
    if (*row) {
        const SqlValue* text = (*row)->get("snapshot_json");
        if (text == nullptr || text->as_text() == nullptr)
            return std::unexpected(persistence_error("load snapshot", "missing snapshot_json column"));
        const SqlValue* updated = (*row)->get("updated_at");
        if (updated == nullptr || updated->as_integer() == nullptr)
            return std::unexpected(persistence_error("load snapshot", "missing updated_at column"));
        auto stored = read_snapshot_text(*text->as_text());
        if (!stored) return std::unexpected(persistence_error("deserialize snapshot", stored.error()));
        // The invariants are checked before from_snapshot builds a state, so a stored snapshot
        // that breaks them ends the load with an error.
        if (auto invalid = validate_snapshot(stored->snapshot))
            return std::unexpected(persistence_error("snapshot invariant violation", *invalid));
        loaded.state = BrainState::from_snapshot(stored->snapshot);
        loaded.snapshot_stamp = *updated->as_integer();
        if (stored->event_log_id) {
            loaded.last_log_id = *stored->event_log_id;
            // Index 1 is the ?2 of the statement, the lower bound. A recorded id of 40 makes the
            // replay start with the first row above 40.
            replay.params[1] = SqlValue::integer(*stored->event_log_id);
        } else {
            // This bound is a time, so both the condition and the order change to created_at, with
            // id deciding between rows of the same microsecond.
            replay.sql =
                "SELECT id, payload FROM brain_event_log WHERE namespace = ?1 AND created_at > ?2 "
                "ORDER BY created_at ASC, id ASC";
            replay.params[1] = SqlValue::integer(*updated->as_integer());
        }
    }
    VANTU_TRY(replay_brain_rows(*reader, std::move(replay), loaded));
    // Runs after the replay, so it works on the state with the logged events already applied.
    sync_default_profile_record(loaded.state);
    return loaded;
}

// Only the log is written; no state in memory changes. Once the event has been applied to a state,
// that state's last_log_id must cover the returned id, or catch_up will apply it a second time.
std::expected<std::int64_t, RuntimeError> append_brain_event(const Runtime& rt, std::string_view ns, const Event& event,
                                                             std::string_view profile_id) {
    VANTU_LET(writer, brain_writer(rt));
    auto row = writer->query_row(SqlStatement{
        "INSERT INTO brain_event_log (profile_id, namespace, event_kind, payload, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING id",
        {SqlValue::text(std::string(profile_id)), SqlValue::text(std::string(ns)), SqlValue::text(event.verb),
         SqlValue::text(write_event_text(event)), SqlValue::integer(now_micros())},
        "brain_event_log_append"});
    if (!row) return std::unexpected(persistence_error("append event", row.error().to_string()));
    const SqlValue* id = *row ? (*row)->get("id") : nullptr;
    if (id == nullptr || id->as_integer() == nullptr)
        return std::unexpected(persistence_error("append event", "no row id returned"));
    return *id->as_integer();
}

// Writes the whole state together with the id of the last log row it contains, which is where a
// later load resumes. If the row has stamp 1000 and the clock says 990, MAX(990, 1001) stores
// 1001; with the clock at 1500 it stores 1500. The caller must keep the returned stamp, since the
// clock value passed in may not be the one stored.
std::expected<std::int64_t, RuntimeError> store_brain_snapshot(const Runtime& rt, std::string_view ns,
                                                               const BrainState& state, std::int64_t last_log_id) {
    VANTU_LET(writer, brain_writer(rt));
    // The stamp tells the processes whose copy it was that another one
    // stored the state since: it never repeats the row's previous one.
    auto done = writer->query_row(
        SqlStatement{"INSERT INTO brain_profile_snapshots (profile_id, namespace, snapshot_json, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(profile_id, namespace) DO UPDATE SET "
                     "snapshot_json = excluded.snapshot_json, "
                     "updated_at = MAX(excluded.updated_at, brain_profile_snapshots.updated_at + 1) "
                     "RETURNING updated_at",
                     {SqlValue::text(std::string(kSnapshotRowProfile)), SqlValue::text(std::string(ns)),
                      SqlValue::text(write_snapshot_text(state, last_log_id)), SqlValue::integer(now_micros())},
                     "brain_snapshot_upsert"});
    if (!done) return std::unexpected(persistence_error("upsert snapshot", done.error().to_string()));
    const SqlValue* stamp = *done ? (*done)->get("updated_at") : nullptr;
    if (stamp == nullptr || stamp->as_integer() == nullptr)
        return std::unexpected(persistence_error("upsert snapshot", "no updated_at returned"));
    return *stamp->as_integer();
}

std::expected<void, RuntimeError> NamespaceBrain::refresh(const Runtime& rt) {
    bool rolled_back = false;
    // An entry whose token is still alive belongs to an open unit and stays. Once the token has
    // expired the unit is over, and the flag tells whether it committed; if not, the state holds a
    // change the database never kept and has to be loaded again.
    std::erase_if(pending, [&rolled_back](const PendingWrite& p) {
        if (!p.alive.expired()) return false;
        if (!p.committed->load()) rolled_back = true;
        return true;
    });
    if (!rolled_back) return catch_up(rt);
    VANTU_LET(loaded, load_brain(rt, ns));
    state = std::move(loaded.state);
    last_log_id = loaded.last_log_id;
    snapshot_stamp = loaded.snapshot_stamp;
    events_since_snapshot = 0;
    pending.clear();
    // Forgetting the generation makes catch_up query the database instead of taking its shortcut.
    checked_generation.reset();
    return catch_up(rt);
}

std::expected<void, RuntimeError> NamespaceBrain::catch_up(const Runtime& rt) {
    // Inside a unit of writes both shortcuts below are skipped and the database is always asked.
    const bool writing = rt.scope() != nullptr;
    std::optional<std::uint64_t> generation;
    if (!writing) {
        // A change of this process not committed yet is in the state but not
        // in what a reader sees; the unit that made it catches up.
        if (std::any_of(pending.begin(), pending.end(), [](const PendingWrite& p) { return !p.alive.expired(); }))
            return {};
        // Taken before the queries: a commit that lands during them leaves an older generation
        // recorded, so the next call checks again.
        generation = rt.storage().pool->commit_generation();
        if (checked_generation == generation) return {};
    }
    VANTU_LET(reader, brain_reader(rt));
    auto row = reader->query_scalar(SqlStatement{
        "SELECT updated_at FROM brain_profile_snapshots WHERE profile_id = ?1 AND namespace = ?2",
        {SqlValue::text(std::string(kSnapshotRowProfile)), SqlValue::text(std::string(ns))},
        "brain_snapshot_stamp"});
    if (!row) return std::unexpected(persistence_error("load snapshot", row.error().to_string()));
    // A missing row counts as 0, the same stamp load_brain gives a state without a snapshot, so
    // the two match and only new log rows are replayed.
    const std::int64_t stamp = *row && (*row)->as_integer() != nullptr ? *(*row)->as_integer() : 0;
    if (stamp != snapshot_stamp) {
        VANTU_LET(loaded, load_brain(rt, ns));
        state = std::move(loaded.state);
        last_log_id = loaded.last_log_id;
        snapshot_stamp = loaded.snapshot_stamp;
        events_since_snapshot = 0;
    } else {
        // The state is moved out to avoid a copy and moved back before the error check; returning
        // earlier would leave the member in a moved-from condition.
        LoadedBrain current{std::move(state), last_log_id, snapshot_stamp};
        auto replayed = replay_brain_rows(*reader, brain_rows_after(ns, last_log_id), current);
        state = std::move(current.state);
        if (!replayed) return std::unexpected(std::move(replayed.error()));
        last_log_id = current.last_log_id;
    }
    // In a unit of writes this stores an empty value, so the next call outside one cannot take the
    // shortcut.
    checked_generation = generation;
    return {};
}

void NamespaceBrain::track(const Runtime& tx) {
    WriteScope* scope = tx.scope();
    if (scope == nullptr) return;
    // The number is never read; only the pointer's lifetime counts. When this method returns, the
    // scope's action holds the only strong reference. The action sets committed while it still
    // holds it, so an expired token means the flag is final.
    auto alive = std::make_shared<int>(0);
    auto committed = std::make_shared<std::atomic<bool>>(false);
    // The scope keeps the action (and so `alive`) until it commits and runs
    // it, or drops it.
    scope->after_commit([alive, committed] { committed->store(true); });
    pending.push_back(PendingWrite{alive, committed});
}

std::expected<std::shared_ptr<NamespaceBrain>, RuntimeError> BrainNamespaces::get(const Runtime& rt,
                                                                                  const std::string& ns) const {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before loading, so a slow load in one namespace does not hold up
        // calls for others. A failed load stores nothing, and the next call tries again.
        if (auto it = states_.find(ns); it != states_.end()) return it->second;
    }
    VANTU_LET(loaded, load_brain(rt, ns));
    auto fresh = std::make_shared<NamespaceBrain>(ns, std::move(loaded));
    std::lock_guard lock(mutex_);
    // A concurrent first call may have loaded it meanwhile: keep that one.
    auto [it, inserted] = states_.emplace(ns, std::move(fresh));
    return it->second;
}

}  // namespace vantu::brain
