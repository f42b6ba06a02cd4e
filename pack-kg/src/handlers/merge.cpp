#include "vantu/pack_kg/handlers.hpp"

#include "vantu/runtime/pack.hpp"

namespace vantu::kg {

std::expected<nlohmann::json, RuntimeError> handle_merge(const Runtime&, std::string_view, const nlohmann::json&) {
    return std::unexpected(unhandled_verb("kg", "merge"));
}

}  // namespace vantu::kg
