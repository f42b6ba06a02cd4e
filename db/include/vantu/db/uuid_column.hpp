// Reading identifiers back from text columns and JSON payloads, where more
// spellings are accepted than `parse_uuid` takes: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form between braces, and that form behind
// "urn:uuid:"; hexadecimal digits of either case.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vantu/types/uuid.hpp"

namespace vantu {

// On failure, the account of the fault: "invalid character: found `{c}` at
// {position}" (position counted from 1), "invalid group count: expected 5,
// found {n}", "invalid group length in group {g}: expected {e}, found {f}"
// (groups counted from 1) or "invalid length: found {length}".
std::expected<Uuid, std::string> parse_uuid_any_form(std::string_view text);

}  // namespace vantu
