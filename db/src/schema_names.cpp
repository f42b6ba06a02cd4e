// Table keys and namespace trimming used by the store constructors.
#include <cstdint>

#include "vantu/db/schema.hpp"

namespace vantu {
namespace {

// Explicit ranges instead of std::isalnum keep the result independent of the locale.
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code points that Unicode classes as white space. The zero-width space U+200B is not among
// them, so it is not trimmed.
bool unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    // Bytes from 0xF8 up miss the test above and arrive here, where they count as stray.
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The caller must make sure that `at + len` lies within `s`. Continuation bytes are masked, not
// verified. E3 80 80 gives 3 << 12, which is U+3000.
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    switch (len) {
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        case 4: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        default: return b(0);
    }
}

}  // namespace

// Each character outside ASCII letters and digits becomes one underscore, however many bytes it
// has: "é1" gives "_1". The mapping is not reversible, as "a b" and "a_b" share a key.
std::string table_key_for(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (ascii_alnum(c)) {
            key += static_cast<char>(c);
            ++i;
            continue;
        }
        key += '_';
        std::size_t len = sequence_length(c);
        // A sequence cut off by the end of the text is passed byte by byte, so `i` cannot run
        // beyond the end.
        i += (i + len <= text.size()) ? len : 1;
    }
    return key;
}

// The prefixes give notes and entities of the same namespace separate full-text tables.
std::string notes_text_table_key(std::string_view ns) { return "notes_" + table_key_for(ns); }
std::string entities_text_table_key(std::string_view ns) { return "entities_" + table_key_for(ns); }

std::string trim_namespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
        if (begin + len > text.size() || !unicode_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // With "a" followed by E3 80 80, `end` is 4 and `start` has moved back to 1. The length 3
        // matches the lead byte, U+3000 is a space, and `end` becomes 1. A mismatch means
        // malformed text, which is kept.
        std::size_t len = end - start;
        if (sequence_length(static_cast<unsigned char>(text[start])) != len || !unicode_space(decode(text, start, len)))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace vantu
