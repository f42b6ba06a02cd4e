/*
 * Copies an environment variable's value into an owned string, so later changes to the environment
 * cannot alter what callers hold.
 */
#include "config_text.hpp"

#include <cstdlib>

#include "vantu/types/text.hpp"

namespace vantu::config_detail {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!vantu::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace vantu::config_detail
