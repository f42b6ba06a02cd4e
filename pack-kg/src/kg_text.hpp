// Small text helpers shared by the pack's sources.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vantu/types/text.hpp"

namespace vantu::kg {

// Trimmed of Unicode white space, ASCII letters lower-cased.
inline std::string fold_kind_text(std::string_view text) { return ascii_lower(trim_unicode_whitespace(text)); }

// A fixed-point score (value times 2^32, saturated ends meaning infinity) as a float.
inline double fixed_to_double(std::int64_t score) {
    constexpr std::int64_t kInf = std::numeric_limits<std::int64_t>::max();
    if (score == kInf) return std::numeric_limits<double>::infinity();
    if (score == -kInf) return -std::numeric_limits<double>::infinity();
    return std::ldexp(static_cast<double>(score), -32);
}

template <class Range>
std::string join(const Range& items, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        first = false;
        out += item;
    }
    return out;
}

}  // namespace vantu::kg
