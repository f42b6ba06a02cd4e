/*
 * Converts between JSON values and the plain numbers and enumeration choices used by the handlers.
 * Number conversion keeps overflow and non-finite values well defined in both directions.
 * Enumeration reading matches a name against a caller's variant list and returns either an index
 * or an error text.
 */
#include "handlers/json_forms.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "vantu/runtime/json_record.hpp"

namespace vantu::memory::detail {

using nlohmann::json;

float to_f32(const json& number) {
    const double d = number.get<double>();
    // Halfway between the largest float and 2^128: from there on the nearest
    // float is infinite.
    constexpr double kOverflow = 3.4028235677973366e38;
    // 1e39 becomes infinity and -1e39 minus infinity; NaN and infinite inputs skip this branch.
    if (std::isfinite(d) && std::abs(d) >= kOverflow)
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d));
    return static_cast<float>(d);
}

json json_number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

std::expected<EnumChoice, std::string> read_enum(const json& value, std::span<const EnumVariant> variants) {
    auto find = [&](const std::string& name) -> std::expected<std::size_t, std::string> {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i].name == name) return i;
        }
        std::vector<std::string_view> names;
        for (const auto& v : variants) names.push_back(v.name);
        return std::unexpected("unknown variant `" + name + "`, expected " + json_record::expected_names(names));
    };
    if (value.is_string()) {
        auto i = find(value.get<std::string>());
        if (!i) return std::unexpected(i.error());
        // A bare name carries no data, so a variant that needs data must come as an object.
        if (variants[*i].has_data)
            return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
        return EnumChoice{*i, nullptr};
    }
    if (value.is_object()) {
        // begin() below is read as the one entry, so empty and multi-key objects must stop here.
        if (value.size() != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto i = find(value.begin().key());
        if (!i) return std::unexpected(i.error());
        const json& data = value.begin().value();
        if (!variants[*i].has_data) {
            if (!data.is_null()) return std::unexpected(json_record::invalid_type(data, "unit"));
            return EnumChoice{*i, nullptr};
        }
        if (!data.is_object()) return std::unexpected(json_record::invalid_type(data, "struct variant"));
        // The pointer refers into `value`, so the caller must keep that JSON alive while using the
        // choice.
        return EnumChoice{*i, &data};
    }
    return std::unexpected(json_record::invalid_type(value, "string or map"));
}

}  // namespace vantu::memory::detail
