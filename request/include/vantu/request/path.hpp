#pragma once

// Previous-result references of a chain and the write keys of an operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/request/request.hpp"

namespace vantu {

// One step of a reference path: a member name or an array index.
using PathStep = std::variant<std::string, std::uint64_t>;

// The steps of a reference's path text ("items[0].id", "items.[0].id",
// "[2]"); text that is not a valid index becomes a name step. Never fails.
std::vector<PathStep> parse_prev_path(std::string_view path);

// `value` with every reference replaced by the part of `previous` that its
// path names; nothing when any reference names nothing.
std::optional<nlohmann::json> resolve_prev_path(const ArgValue& value, const nlohmann::json& previous);

// What `op` writes, as keys that collide when two operations write the same
// record or edge: "edge-natural:{source}:{target}:{relation}" for `link`,
// "entity:{id}" for `merge`, `update` and `delete`. Full identifiers and
// relation names are written canonically and the endpoints of a symmetric
// relation in ascending order; short identifiers and names stay as written.
std::vector<std::string> write_keys(const RequestOp& op);

}  // namespace vantu
