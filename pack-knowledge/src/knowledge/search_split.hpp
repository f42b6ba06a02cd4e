// The cutting step of the search tokenizer, shared by the token lists and the
// term counting of a pass: finds the pieces of a text before lower-casing,
// so that callers can skip pieces that cannot matter without copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
    auto flush = [&](std::size_t end) __attribute__((always_inline)) {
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

// True when no byte of the text is above 0x7f.
inline bool search_all_ascii(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    unsigned any = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    any = static_cast<unsigned>(_mm_movemask_epi8(acc));
#endif
    for (; i < n; ++i) any |= p[i] & 0x80U;
    return any == 0;
}

#if defined(__SSE2__)
// Split, capital and small-letter bits of 16 ASCII bytes.
struct SearchMasks16 {
    unsigned split;
    unsigned upper;
    unsigned lower;
};
inline SearchMasks16 search_masks16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i space =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))),
                     _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x0e))));
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const __m128i lower =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    return {static_cast<unsigned>(_mm_movemask_epi8(space)), static_cast<unsigned>(_mm_movemask_epi8(upper)),
            static_cast<unsigned>(_mm_movemask_epi8(lower))};
}
#endif

// For a text without bytes above 0x7f: calls `emit(start, end)` for the byte
// range of every piece, in order; the same pieces as `for_each_search_piece`,
// found 64 bytes at a time.
template <class Emit>
void for_each_ascii_piece(std::string_view text, Emit&& emit) {
#if defined(__SSE2__)
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t open = kNone;
    std::uint64_t carry_token = 0;  // the byte before the block is inside a piece
    std::uint64_t carry_lower = 0;  // ... and is a small letter
    unsigned char tail[64];
    for (std::size_t base = 0; base < n; base += 64) {
        const unsigned char* block = p + base;
        if (n - base < 64) {
            // The end of the text reads as white space.
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, n - base);
            block = tail;
        }
        std::uint64_t split = 0, upper = 0, lower = 0;
        for (int k = 0; k < 4; ++k) {
            const SearchMasks16 m = search_masks16(block + 16 * k);
            split |= std::uint64_t{m.split} << (16 * k);
            upper |= std::uint64_t{m.upper} << (16 * k);
            lower |= std::uint64_t{m.lower} << (16 * k);
        }
        const std::uint64_t token = ~split;
        const std::uint64_t prev_token = (token << 1) | carry_token;
        const std::uint64_t cut = upper & ((lower << 1) | carry_lower);
        const std::uint64_t ends = (split | cut) & prev_token;
        const std::uint64_t starts = token & (~prev_token | cut);
        carry_token = token >> 63;
        carry_lower = lower >> 63;
        // Starts and ends alternate: a piece ends at or before the next
        // start (at the same byte for a cut).
        std::uint64_t pending = starts;
        if (open == kNone && pending != 0) {
            open = base + static_cast<std::size_t>(__builtin_ctzll(pending));
            pending &= pending - 1;
        }
        for (std::uint64_t e = ends; e != 0; e &= e - 1) {
            const int b = __builtin_ctzll(e);
            emit(open, base + static_cast<std::size_t>(b));
            const std::uint64_t next = pending & ~((std::uint64_t{1} << b) - 1);
            open = next != 0 ? base + static_cast<std::size_t>(__builtin_ctzll(next)) : kNone;
            pending = next & (next - 1);
        }
    }
    // A piece that runs to the end of a text of whole blocks.
    if (carry_token != 0 && n % 64 == 0) emit(open, n);
#else
    for_each_search_piece(text, [&](const RawPiece& piece) {
        const std::size_t start = static_cast<std::size_t>(piece.text.data() - text.data());
        emit(start, start + piece.text.size());
    });
#endif
}

// The lower-cased form of a piece: the piece itself when it is ASCII without
// capitals, else written into `scratch`.
std::string_view lower_search_piece(const RawPiece& piece, std::string& scratch);

}  // namespace vantu::knowledge::search_detail
