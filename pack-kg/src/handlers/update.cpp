#include "vantu/pack_kg/handlers.hpp"

#include "vantu/runtime/pack.hpp"

namespace vantu::kg {

std::expected<nlohmann::json, RuntimeError> handle_update(const Runtime&, std::string_view, const nlohmann::json&, const RegisteredKinds&) {
    return std::unexpected(unhandled_verb("kg", "update"));
}

}  // namespace vantu::kg
