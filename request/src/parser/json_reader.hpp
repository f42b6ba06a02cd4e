#pragma once

// Reads JSON text into a value with a bound on nesting depth. The bound is
// checked while reading, before any recursive walk of the value can happen.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantu::request_detail {

// Message given when a value nests deeper than allowed.
std::string nesting_message();

// The one complete JSON value of `text` (JSON white space around it allowed),
// nesting at most `max_depth` arrays and objects, or the reader's message.
std::expected<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_depth);

}  // namespace vantu::request_detail
