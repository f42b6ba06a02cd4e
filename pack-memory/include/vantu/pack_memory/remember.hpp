// `memory.remember`: stores one memory note of the caller's namespace and
// drops the namespace's cached ANN indexes so that they are rebuilt.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::memory {

class MemoryPack;

struct RememberParams {
    std::string content;
    std::optional<std::string> memory_type;
    std::optional<double> salience;
    std::optional<double> decay_factor;    // also given as `decay`
    std::optional<std::string> source_id;  // also given as `source`
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> embedding_model;
};

// An object names each field once, by its name or its alias; an array holds
// the seven fields by position. Failures are the reader's message.
std::expected<RememberParams, std::string> read_remember_params(const nlohmann::json& value);

// Stores through `runtime`; the pack supplies the ANN state to invalidate.
std::expected<nlohmann::json, RuntimeError> handle_remember(const MemoryPack& pack, const Runtime& runtime,
                                                            nlohmann::json arguments, std::string_view namespace_);

}  // namespace vantu::memory
