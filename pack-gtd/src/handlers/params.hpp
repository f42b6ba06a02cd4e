// Strict parameter records of the task verbs.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::gtd {

// Field indexes follow the declaration order of each record.
extern const json_record::RecordSpec kNextParams;        // limit, assignee
extern const json_record::RecordSpec kTasksParams;       // status, assignee, priority, limit, offset
extern const json_record::RecordSpec kCompleteParams;    // id, result, status
extern const json_record::RecordSpec kTransitionParams;  // id, status, note
extern const json_record::RecordSpec kAssignParams;      // title, description, assignee, priority, status, due,
                                                         // start, end, depends_on, context_entity_id, tags

// The record, or InvalidInput "bad params: {reader message}".
std::expected<json_record::Record, RuntimeError> read_params(const json_record::RecordSpec& spec,
                                                             const nlohmann::json& value);

}  // namespace vantu::gtd
