// The cutting step of the search tokenizer, shared by the token lists and the
// term counting of a pass: finds the pieces of a text before lower-casing,
// so that callers can skip pieces that cannot matter without copying them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vantu/types/text.hpp"

namespace vantu::knowledge::search_detail {

// A piece as written, before lower-casing.
struct RawPiece {
    std::string_view text;
    bool ascii = true;      // no byte above 0x7f
    bool has_upper = true;  // holds an ASCII capital (meaningful when ascii)
};

inline bool search_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Calls `emit(RawPiece)` for every piece of `text`, in order: words split at
// Unicode white space, then at `_`, then cut before an ASCII capital whose
// preceding byte is an ASCII small letter.
template <class Emit>
void for_each_search_piece(std::string_view text, Emit&& emit) {
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t start = kNone;
    bool ascii = true;
    bool upper = false;
    auto flush = [&](std::size_t end) {
        if (start != kNone && end > start) emit(RawPiece{text.substr(start, end - start), ascii, upper});
        start = kNone;
        ascii = true;
        upper = false;
    };
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '_' || search_ascii_space(c)) {
                flush(i);
                ++i;
                continue;
            }
            if (c >= 'A' && c <= 'Z') {
                if (start != kNone) {
                    const auto prev = static_cast<unsigned char>(text[i - 1]);
                    if (prev >= 'a' && prev <= 'z') flush(i);
                }
                if (start == kNone) start = i;
                upper = true;
                ++i;
                continue;
            }
            if (start == kNone) start = i;
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = decode_utf8(text, next);
        // Only U+0085, U+00A0, U+1680, U+2000.. and U+3000 are white space
        // above ASCII; their lead bytes are C2, E1, E2 and E3.
        if ((c == 0xc2 || (c >= 0xe1 && c <= 0xe3)) && is_unicode_whitespace(cp)) {
            flush(i);
            i = next;
            continue;
        }
        if (start == kNone) start = i;
        ascii = false;
        i = next;
    }
    flush(n);
}

// The lower-cased form of a piece: the piece itself when it is ASCII without
// capitals, else written into `scratch`.
std::string_view lower_search_piece(const RawPiece& piece, std::string& scratch);

}  // namespace vantu::knowledge::search_detail
