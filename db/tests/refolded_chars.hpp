#pragma once

// The characters whose folded form, as the text index folds them, has another
// UTF-8 length than their own (U+023A grows from two bytes to three, the
// Kelvin sign shrinks from three to one): every code point is folded between
// two plain letters and the lengths compared.

#include <string>
#include <vector>

#include "vantu/db/fts_fold.hpp"
#include "vantu/types/text.hpp"

namespace vantu::testing {

inline std::vector<std::string> refolded_chars() {
    std::vector<std::string> out;
    for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        std::string c;
        append_utf8(c, cp);
        if (fts_index_fold("x" + c + "x").size() != c.size() + 2) out.push_back(c);
    }
    return out;
}

}  // namespace vantu::testing
