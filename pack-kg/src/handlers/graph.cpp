#include "vantu/pack_kg/handlers.hpp"

#include "vantu/runtime/pack.hpp"

namespace vantu::kg {

std::expected<nlohmann::json, RuntimeError> handle_neighbors(const Runtime&, std::string_view, const nlohmann::json&) {
    return std::unexpected(unhandled_verb("kg", "neighbors"));
}

std::expected<nlohmann::json, RuntimeError> handle_traverse(const Runtime&, std::string_view, const nlohmann::json&) {
    return std::unexpected(unhandled_verb("kg", "traverse"));
}

}  // namespace vantu::kg
