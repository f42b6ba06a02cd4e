#include "vantu/pack_kg/proposals.hpp"

#include "vantu/runtime/pack.hpp"

namespace vantu::kg {

std::expected<nlohmann::json, RuntimeError> handle_propose(const Runtime&, const DispatchContext&,
                                                           const nlohmann::json&) {
    return std::unexpected(unhandled_verb("kg", "propose"));
}

std::expected<nlohmann::json, RuntimeError> handle_review(const Runtime&, const DispatchContext&,
                                                          const nlohmann::json&) {
    return std::unexpected(unhandled_verb("kg", "review"));
}

std::expected<nlohmann::json, RuntimeError> handle_withdraw(const Runtime&, const DispatchContext&,
                                                            const nlohmann::json&) {
    return std::unexpected(unhandled_verb("kg", "withdraw"));
}

std::expected<nlohmann::json, RuntimeError> list_proposals(const Runtime&, std::string_view, const nlohmann::json&) {
    return std::unexpected(RuntimeError::invalid_input("listing proposals is not available in this build"));
}

std::expected<std::optional<nlohmann::json>, RuntimeError> find_proposal(const Runtime&, std::string_view,
                                                                         std::string_view) {
    return std::optional<nlohmann::json>{};
}

}  // namespace vantu::kg
