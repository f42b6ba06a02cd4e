// Turning a record reference (full UUID, hexadecimal prefix or entity name)
// into one record identifier of a namespace.
#pragma once

#include <expected>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// A UUID in any accepted form is returned without a query; a text of at
// least 8 hexadecimal digits must prefix exactly one live entity or note, or
// one event or edge, of the namespace; any other text must name exactly one
// live entity (ASCII letter case ignored) among the newest 100 candidates.
std::expected<Uuid, RuntimeError> resolve_record_id(const Runtime& runtime, std::string_view namespace_,
                                                    std::string_view text);

}  // namespace vantu::kg
