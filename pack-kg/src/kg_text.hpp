// Small text helpers shared by the pack's sources.
#pragma once

#include <string>
#include <string_view>

#include "vantu/types/text.hpp"

namespace vantu::kg {

// Trimmed of Unicode white space, ASCII letters lower-cased.
inline std::string fold_kind_text(std::string_view text) {
    std::string t(trim_unicode_whitespace(text));
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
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
