#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantu/inference/safetensors.hpp"

namespace vantu::weights_detail {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using TensorTable = std::unordered_map<std::string, TensorEntry, NameHash, std::equal_to<>>;

// Why the bytes are not UTF-8: "invalid utf-8 sequence of {n} bytes from index
// {i}" or "incomplete utf-8 byte sequence from index {i}"; nothing when valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// Reads the JSON header into the table (entries of unread element types are
// left out); returns the failure message. Offsets and sizes are not checked
// against the data section here.
std::optional<std::string> read_header(std::string_view header, TensorTable& table);

// "[2, 3]", "[]".
std::string shape_text(std::span<const std::uint64_t> shape);

}  // namespace vantu::weights_detail
