#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantu::config_detail {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace vantu::config_detail
