// The `proposals_open` projection: the conditional event insert that writes
// a proposal event only when the status update just before it took effect,
// and the resolution of a proposal id from its full text or a short prefix.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "vantu/db/sql.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// True when `text` holds the placeholder "?{k}" not directly followed by an
// ASCII digit.
bool contains_placeholder(std::string_view text, unsigned k);

// INSERT of the event's row that runs only while `condition` holds. The
// event's sixteen columns bind to ?1..?16; the condition's own placeholders
// ?1..?32 are moved up by sixteen and bind to `condition_params`.
SqlStatement conditional_event_insert(const Event& event, std::string_view condition,
                                      std::vector<SqlValue> condition_params);

// A full UUID in any standard text form is taken as it is (without a read);
// a hexadecimal prefix of at least 8 characters must name exactly one
// proposal of the namespace.
std::expected<Uuid, RuntimeError> resolve_proposal_prefix(const Runtime& runtime, std::string_view input,
                                                          std::string_view namespace_);

}  // namespace vantu::kg
