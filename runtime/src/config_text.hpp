#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantu::config_detail {

// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace vantu::config_detail
