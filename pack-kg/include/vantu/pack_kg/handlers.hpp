// The record verbs of the knowledge-graph pack. Each handler reads its
// parameters strictly, works in the caller's namespace only and returns one
// JSON value or the runtime error.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// One page of entities, notes, edges or events of the namespace.
std::expected<nlohmann::json, RuntimeError> handle_list(const Runtime& runtime, std::string_view namespace_,
                                                        const nlohmann::json& params, const RegisteredKinds& kinds);

}  // namespace vantu::kg
