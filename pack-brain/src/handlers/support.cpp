/*
 * Reads argument records and runs handlers' callbacks on a namespace's state. Both kinds of
 * callback run with the brain's mutex held and after refresh, so they see the state caught up with
 * the database. Reads get the live state as const; changes get a copy, which is stored before it
 * replaces the state.
 */
#include "handlers/support.hpp"

#include "vantu/types/try.hpp"

namespace vantu::brain {

std::expected<json_record::Record, RuntimeError> read_brain_args(const json_record::RecordSpec& spec,
                                                                 const nlohmann::json& params,
                                                                 std::string_view prefix) {
    auto record = json_record::read_record(spec, params);
    if (!record) return std::unexpected(RuntimeError::invalid_input(std::string(prefix) + record.error()));
    return std::move(*record);
}

VerbResult read_brain(const BrainCall& call, const std::function<VerbResult(const BrainState&)>& read) {
    std::lock_guard lock(call.brain.mutex);
    VANTU_TRY(call.brain.refresh(call.runtime));
    return read(call.brain.state);
}

VerbResult change_brain(const BrainCall& call, const std::function<VerbResult(BrainState&)>& change) {
    return call.runtime.write_unit([&](const Runtime& tx) -> VerbResult {
        NamespaceBrain& brain = call.brain;
        std::lock_guard lock(brain.mutex);
        VANTU_TRY(brain.refresh(tx));
        BrainState next = brain.state;
        VANTU_LET(reply, change(next));
        VANTU_LET(stamp, store_brain_snapshot(tx, brain.ns, next, brain.last_log_id));
        brain.state = std::move(next);
        brain.snapshot_stamp = stamp;
        brain.events_since_snapshot = 0;
        // Notes the open unit, so that a later refresh reloads the state if the unit rolls back
        // after this point.
        brain.track(tx);
        return reply;
    });
}

}  // namespace vantu::brain
