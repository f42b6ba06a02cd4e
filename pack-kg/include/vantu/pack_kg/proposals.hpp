// The proposal verbs of the knowledge-graph pack: propose, review, withdraw
// and the proposal listing, over the `proposals_open` projection and the
// proposal events.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
struct DispatchContext;
}  // namespace vantu

namespace vantu::kg {

std::expected<nlohmann::json, RuntimeError> handle_propose(const Runtime& runtime, const DispatchContext& ctx,
                                                           const nlohmann::json& params);
std::expected<nlohmann::json, RuntimeError> handle_review(const Runtime& runtime, const DispatchContext& ctx,
                                                          const nlohmann::json& params);
std::expected<nlohmann::json, RuntimeError> handle_withdraw(const Runtime& runtime, const DispatchContext& ctx,
                                                            const nlohmann::json& params);

// `list` with kind "proposal": the raw argument object, `kind` still in it.
// Without `proposer` or `actor` it lists the proposals of `actor_id`.
std::expected<nlohmann::json, RuntimeError> list_proposals(const Runtime& runtime, std::string_view namespace_,
                                                           std::string_view actor_id, const nlohmann::json& params);

// The proposal of the namespace that the id text names, as `get` shows it;
// none when there is no such proposal.
std::expected<std::optional<nlohmann::json>, RuntimeError> find_proposal(const Runtime& runtime,
                                                                         std::string_view namespace_,
                                                                         std::string_view id);

}  // namespace vantu::kg
