/*
 * Declares the fields each task verb accepts and reads a request's JSON against them. Handlers
 * fetch values by position, so the order of the entries is a contract with them: in kTasksFields,
 * index 3 is the limit and index 4 the offset.
 */
#include "params.hpp"

namespace vantu::gtd {

namespace {

using namespace json_record;

constexpr Field kNextFields[] = {{"limit", FieldType::U32}, {"assignee", FieldType::Text}};
constexpr Field kTasksFields[] = {
    {"status", FieldType::Text}, {"assignee", FieldType::Text}, {"priority", FieldType::Text},
    {"limit", FieldType::U32},   {"offset", FieldType::U32},
};
// The status may be left out; handle_complete then takes "done".
constexpr Field kCompleteFields[] = {
    {"id", FieldType::Text, Presence::Required}, {"result", FieldType::Text}, {"status", FieldType::Text}};
constexpr Field kTransitionFields[] = {
    {"id", FieldType::Text, Presence::Required},
    {"status", FieldType::Text, Presence::Required},
    {"note", FieldType::Text},
};
// Must stay in the order of AssignSlot in assign.cpp, which names these positions.
constexpr Field kAssignFields[] = {
    {"title", FieldType::Text, Presence::Required},
    {"description", FieldType::Text},
    {"assignee", FieldType::Text},
    {"priority", FieldType::Text},
    {"status", FieldType::Text},
    {"due", FieldType::Text},
    {"start", FieldType::Text},
    {"end", FieldType::Text},
    {"depends_on", FieldType::TextList},
    {"context_entity_id", FieldType::Text},
    {"tags", FieldType::TextList},
};

}  // namespace

const RecordSpec kNextParams{"NextParams", kNextFields};
const RecordSpec kTasksParams{"TasksParams", kTasksFields};
const RecordSpec kCompleteParams{"CompleteParams", kCompleteFields};
const RecordSpec kTransitionParams{"TransitionParams", kTransitionFields};
const RecordSpec kAssignParams{"AssignParams", kAssignFields};

// Any failure of the reader becomes InvalidInput, so a malformed request is reported as the
// caller's mistake and not as an internal error.
std::expected<Record, RuntimeError> read_params(const RecordSpec& spec, const nlohmann::json& value) {
    auto r = read_record_allowing_short_array(spec, value);
    if (!r) return std::unexpected(RuntimeError::invalid_input("bad params: " + r.error()));
    return std::move(*r);
}

}  // namespace vantu::gtd
