// What the brain handlers share: reading an argument record and the two ways
// of working on a namespace's state (reading it, or changing it durably).
#pragma once

#include <functional>
#include <string_view>

#include "handlers/handlers.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::brain {

// Reads the record; a refusal is InvalidInput with the reader's message after
// `prefix`.
std::expected<json_record::Record, RuntimeError> read_brain_args(const json_record::RecordSpec& spec,
                                                                 const nlohmann::json& params,
                                                                 std::string_view prefix = {});

// Runs `read` on the namespace's state under its lock.
VerbResult read_brain(const BrainCall& call, const std::function<VerbResult(const BrainState&)>& read);

// Runs `change` on a copy of the namespace's state under its lock, inside a
// unit of writes; when it succeeds the copy's snapshot is stored in the same
// unit and the copy becomes the state. A refusal changes nothing.
VerbResult change_brain(const BrainCall& call, const std::function<VerbResult(BrainState&)>& change);

}  // namespace vantu::brain
