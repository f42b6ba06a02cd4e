/*
 * Describes the schedule pack to the runtime: parameter tables, verb table, note kind, dependency,
 * index and factory. A dispatched verb goes through its table entry to a thin adapter, which
 * unpacks the call into runtime, namespace and parameters for the handler. The tables are
 * constants with static storage, so the spans and references handed out stay valid for the whole
 * run.
 */
#include "vantu/pack_schedule/schedule_pack.hpp"

#include <fmt/format.h>

#include <memory>

#include "vantu/types/text.hpp"

namespace vantu::schedule {

namespace {

using C = VerbCategory;
using V = Visibility;

// Macros, because adjacent literals are joined at compile time and both tables need the same
// wording. They are undefined again after the last table.
#define VANTU_SCHEDULE_AT_TEXT "Trigger time in RFC 3339 format (e.g. \"2026-06-01T09:00:00Z\"). Must not be empty."
#define VANTU_SCHEDULE_REPEAT_TEXT \
    "Recurrence: \"daily\" | \"weekly\" | \"monthly\" | 5-field cron expression (e.g. \"0 9 * * 1\")."

constexpr ParamDef kRemind[] = {
    {"content", "string", "Reminder message. Must not be empty.", true},
    {"at", "string", VANTU_SCHEDULE_AT_TEXT, true},
    {"repeat", "string", VANTU_SCHEDULE_REPEAT_TEXT, false},
};
constexpr ParamDef kSchedule[] = {
    {"action", "string",
     "Verb call to record with the trigger time (e.g. \"schedule.remind(content=\\\"hello\\\")\"); it is stored "
     "as text and never run. Must not be empty.",
     true},
    {"at", "string", VANTU_SCHEDULE_AT_TEXT, true},
    {"repeat", "string", VANTU_SCHEDULE_REPEAT_TEXT, false},
};
constexpr ParamDef kAgenda[] = {
    {"from", "string", "Start of time window in RFC 3339 format. Omit to start from earliest pending event.", false},
    {"to", "string", "End of time window in RFC 3339 format. Omit to include all future events.", false},
    {"limit", "integer", "Max events to return. Default 20, max 200.", false},
};
constexpr ParamDef kCancel[] = {
    {"id", "string", "Full UUID of the scheduled event to cancel.", true},
};

#undef VANTU_SCHEDULE_AT_TEXT
#undef VANTU_SCHEDULE_REPEAT_TEXT

// Handlers that read the pack's clock.
template <VerbResult (*Handle)(const Runtime&, std::string_view, const nlohmann::json&, const Clock&)>
VerbResult schedule_clocked_verb(const SchedulePack& pack, VerbCall call) {
    // The clock comes from the pack object, so a test can build a pack with a fixed time and have
    // these handlers use it.
    return Handle(call.runtime, call.ctx.namespace_, call.params, pack.clock());
}

// The agenda takes no clock: its window comes from the parameters alone, and pending events whose
// time has passed are still listed.
VerbResult schedule_agenda_verb(const Pack&, VerbCall call) {
    return handle_agenda(call.runtime, call.ctx.namespace_, call.params);
}

// The clocked verbs go through pack_handler, which supplies the concrete SchedulePack; the agenda
// needs nothing from the pack and is entered directly.
constexpr VerbDef kVerbTable[] = {
    {"schedule.remind", "Create a time-triggered reminder.", kRemind, C::Commissive, V::Public,
     &pack_handler<SchedulePack, schedule_clocked_verb<handle_remind>>},
    {"schedule.schedule",
     "Record a verb call with a trigger time. The action is stored, not run: nothing in the system fires scheduled "
     "events.",
     kSchedule, C::Commissive, V::Public, &pack_handler<SchedulePack, schedule_clocked_verb<handle_schedule>>},
    {"schedule.agenda", "List upcoming scheduled events.", kAgenda, C::Assertive, V::Public, &schedule_agenda_verb},
    {"schedule.cancel", "Cancel a scheduled event.", kCancel, C::Declaration, V::Public,
     &pack_handler<SchedulePack, schedule_clocked_verb<handle_cancel>>},
};

constexpr std::string_view kNoteKinds[] = {kScheduledEventKind};
// Loading this pack without "kg" is refused when the factories are resolved.
constexpr std::string_view kRequires[] = {"kg"};
// The plan runs on each start, so the statement must tolerate an existing index. SQLite can use
// this partial index only for queries that repeat the same json_extract expression and imply
// deleted_at IS NULL.
constexpr std::string_view kSchema[] = {
    "CREATE INDEX IF NOT EXISTS idx_schedule_trigger ON notes(namespace, kind, json_extract(properties, "
    "'$.trigger_at')) WHERE deleted_at IS NULL",
};

class ScheduleFactory final : public PackFactory {
public:
    std::string_view name() const override { return "schedule"; }
    std::span<const std::string_view> requires_() const override { return kRequires; }
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        // No clock is passed, so the constructor's default applies.
        return std::make_unique<SchedulePack>(std::move(runtime));
    }
};

const ScheduleFactory kFactory;

}  // namespace

std::span<const VerbDef> schedule_verbs() { return kVerbTable; }

std::span<const std::string_view> SchedulePack::note_kinds() const { return kNoteKinds; }

std::span<const std::string_view> SchedulePack::requires_() const { return kRequires; }

SchemaPlan SchedulePack::schema_plan() const { return SchemaPlan{"schedule", kSchema}; }

RuntimeError SchedulePack::unhandled(std::string_view verb) const {
    return RuntimeError::invalid_input(fmt::format("schedule pack does not handle verb {}", quoted_text(verb)));
}

const PackFactory& schedule_pack_factory() { return kFactory; }

void register_schedule_pack() { register_pack(kFactory); }

}  // namespace vantu::schedule
