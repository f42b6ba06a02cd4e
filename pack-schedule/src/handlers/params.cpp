/*
 * Turns the JSON arguments of the four verbs into typed parameter structs, or into a plain error
 * string that the caller wraps. Each verb has a field table and a record spec; a reader passes the
 * spec to the shared record parser and then picks the values out by position.
 */
#include "vantu/pack_schedule/handlers.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::schedule {

namespace {

using namespace json_record;

// The order matters twice: it is the index used by text(0), text(1) and text(2) below, and the
// order of the members in the array form. Reordering a table means changing its reader too.
constexpr Field kRemindFields[] = {
    {"content", FieldType::Text, Presence::Required},
    {"at", FieldType::Text, Presence::Required},
    {"repeat", FieldType::Text},
};
constexpr RecordSpec kRemindSpec{"RemindParams", kRemindFields};

constexpr Field kScheduleFields[] = {
    {"action", FieldType::Text, Presence::Required},
    {"at", FieldType::Text, Presence::Required},
    {"repeat", FieldType::Text},
};
constexpr RecordSpec kScheduleSpec{"ScheduleParams", kScheduleFields};

constexpr Field kAgendaFields[] = {
    {"from", FieldType::Text},
    {"to", FieldType::Text},
    {"limit", FieldType::U32},
};
constexpr RecordSpec kAgendaSpec{"AgendaParams", kAgendaFields};

constexpr Field kCancelFields[] = {
    {"id", FieldType::Text, Presence::Required},
};
constexpr RecordSpec kCancelSpec{"CancelParams", kCancelFields};

}  // namespace

std::expected<RemindParams, std::string> read_remind_params(const nlohmann::json& args) {
    auto r = read_record(kRemindSpec, args);
    if (!r) return std::unexpected(r.error());
    // A record that was read holds its required fields, so the first two can be dereferenced;
    // repeat stays optional.
    return RemindParams{*r->text(0), *r->text(1), r->text(2)};
}

std::expected<ScheduleParams, std::string> read_schedule_params(const nlohmann::json& args) {
    auto r = read_record(kScheduleSpec, args);
    if (!r) return std::unexpected(r.error());
    return ScheduleParams{*r->text(0), *r->text(1), r->text(2)};
}

std::expected<AgendaParams, std::string> read_agenda_params(const nlohmann::json& args) {
    // In the array form every member may be left off the end.
    auto r = read_record_allowing_short_array(kAgendaSpec, args);
    if (!r) return std::unexpected(r.error());
    AgendaParams params{r->text(0), r->text(1)};
    // Without a limit the value that AgendaParams starts with stays in place.
    if (auto limit = r->u32(2)) params.limit = *limit;
    return params;
}

std::expected<CancelParams, std::string> read_cancel_params(const nlohmann::json& args) {
    auto r = read_record(kCancelSpec, args);
    if (!r) return std::unexpected(r.error());
    return CancelParams{*r->text(0)};
}

}  // namespace vantu::schedule
