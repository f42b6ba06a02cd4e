// The `proposals_open` projection: the resolution of a proposal id from its
// full text or a short prefix.
#pragma once

#include <expected>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// A full UUID in any standard text form is taken as it is (without a read);
// a hexadecimal prefix of at least 8 characters must name exactly one
// proposal of the namespace.
std::expected<Uuid, RuntimeError> resolve_proposal_prefix(const Runtime& runtime, std::string_view input,
                                                          std::string_view namespace_);

}  // namespace vantu::kg
