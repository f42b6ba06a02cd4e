#include "vantu/pack_kg/handlers.hpp"

#include "vantu/runtime/pack.hpp"

namespace vantu::kg {

std::expected<nlohmann::json, RuntimeError> handle_delete(const Runtime&, std::string_view, const nlohmann::json&, const RegisteredKinds&) {
    return std::unexpected(unhandled_verb("kg", "delete"));
}

}  // namespace vantu::kg
