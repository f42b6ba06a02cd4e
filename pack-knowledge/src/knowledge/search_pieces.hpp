// The cutting step of the search tokenizer, shared by the token lists and the
// term counting of a pass: finds the pieces of a text before lower-casing,
// so that callers can skip pieces that cannot matter without copying them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vantu/types/text.hpp"

namespace vantu::knowledge::search_detail {

// A piece as written, before lower-casing.
struct RawPiece {
    std::string_view text;
    bool ascii = true;      // no byte above 0x7f
    bool has_upper = true;  // holds an ASCII capital (meaningful when ascii)
};

// Byte classes of the cutting step.
enum SearchByteClass : unsigned char {
    kSearchInner = 0,  // stays inside a piece: small letters, digits, punctuation
    kSearchSplit = 1,  // ASCII white space and `_`
    kSearchUpper = 2,  // A to Z
    kSearchHigh = 3,   // the first or a later byte of a non-ASCII character
};

struct SearchByteTable {
    unsigned char cls[256];
    constexpr SearchByteTable() : cls() {
        for (int c = 0; c < 256; ++c) {
            unsigned char k = kSearchInner;
            if (c == ' ' || c == '_' || (c >= 0x09 && c <= 0x0d)) k = kSearchSplit;
            if (c >= 'A' && c <= 'Z') k = kSearchUpper;
            if (c >= 0x80) k = kSearchHigh;
            cls[c] = k;
        }
    }
};
inline constexpr SearchByteTable kSearchBytes{};

// The index of the first byte at or after `i` that is not of the inner
// class, or `n`.
inline std::size_t search_skip_inner(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Bytes above 0x7f are negative as signed bytes: their high bit marks them.
        const __m128i space =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                         _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0e))));
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
        const __m128i split = _mm_or_si128(_mm_or_si128(space, upper), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(split) | _mm_movemask_epi8(v));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    while (i < n && kSearchBytes.cls[p[i]] == kSearchInner) ++i;
    return i;
}

// Calls `emit(RawPiece)` for every piece of `text`, in order: words split at
// Unicode white space, then at `_`, then cut before an ASCII capital whose
// preceding byte is an ASCII small letter.
template <class Emit>
void for_each_search_piece(std::string_view text, Emit&& emit) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t start = 0;
    bool open = false;  // a piece runs from `start`
    bool ascii = true;
    bool upper = false;
    auto flush = [&](std::size_t end) {
        if (open && end > start) emit(RawPiece{text.substr(start, end - start), ascii, upper});
        open = false;
        ascii = true;
        upper = false;
    };
    while (i < n) {
        const unsigned char k = kSearchBytes.cls[p[i]];
        if (k == kSearchInner) {
            if (!open) {
                open = true;
                start = i;
            }
            i = search_skip_inner(p, i + 1, n);
            continue;
        }
        if (k == kSearchSplit) {
            flush(i);
            ++i;
            continue;
        }
        if (k == kSearchUpper) {
            if (open && p[i - 1] >= 'a' && p[i - 1] <= 'z') flush(i);
            if (!open) {
                open = true;
                start = i;
            }
            upper = true;
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = decode_utf8(text, next);
        // Only U+0085, U+00A0, U+1680, U+2000.. and U+3000 are white space
        // above ASCII; their lead bytes are C2, E1, E2 and E3.
        const unsigned char c = p[i];
        if ((c == 0xc2 || (c >= 0xe1 && c <= 0xe3)) && is_unicode_whitespace(cp)) {
            flush(i);
            i = next;
            continue;
        }
        if (!open) {
            open = true;
            start = i;
        }
        ascii = false;
        i = next;
    }
    flush(n);
}

// The lower-cased form of a piece: the piece itself when it is ASCII without
// capitals, else written into `scratch`.
std::string_view lower_search_piece(const RawPiece& piece, std::string& scratch);

}  // namespace vantu::knowledge::search_detail
