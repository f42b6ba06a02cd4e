// Small shared pieces of the memory pack's JSON readers and writers.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantu::memory::detail {

// Lower-cased by the full Unicode mapping (root locale).
std::string unicode_lower(std::string_view text);

// A JSON number as the nearest 32-bit float (beyond its range: infinite).
float to_f32(const nlohmann::json& number);

// A finite double as a JSON float; NaN and infinities as null.
nlohmann::json json_number(double value);

// One variant of an enumeration written as a name or a single-key object.
struct EnumVariant {
    std::string_view name;
    bool has_data = false;
};

struct EnumChoice {
    std::size_t index = 0;                 // into the variant list
    const nlohmann::json* data = nullptr;  // the variant's data object; null for a unit variant
};

// Reads an enumeration: a name of a unit variant, or an object with one key
// naming the variant, whose value is null (unit) or an object (data).
std::expected<EnumChoice, std::string> read_enum(const nlohmann::json& value, std::span<const EnumVariant> variants);

}  // namespace vantu::memory::detail
