/*
 * Parses UUID text in plain, hyphenated, braced or "urn:uuid:" form into 16 bytes, or returns a
 * message that says what is wrong. Wrappers are stripped first, then characters are checked, then
 * the grouping or length. The byte loop at the end relies on those checks having left exactly 32
 * hexadecimal digits.
 */
#include "vantu/db/uuid_column.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "vantu/types/text.hpp"

namespace vantu {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `text` is folded to lower case, so `prefix` must already be lower case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// `byte_pos` counts within the unwrapped body and `offset` is the length of the stripped opening.
// For "{12g" the values 2 and 1 lead past three characters, so `g` is reported at 4.
std::string bad_character(std::string_view text, std::size_t byte_pos, std::size_t offset) {
    // Report the whole character (it may be multi-byte) and its position in characters.
    std::size_t chars_before = 0;
    std::size_t pos = 0;
    std::string_view whole = text;
    while (pos < offset + byte_pos) {
        decode_utf8(whole, pos);
        ++chars_before;
    }
    std::size_t at = pos;
    char32_t c = decode_utf8(whole, at);
    std::string shown;
    append_utf8(shown, c);
    return fmt::format("invalid character: found `{}` at {}", shown, chars_before + 1);
}

}  // namespace

std::expected<Uuid, std::string> parse_uuid_any_form(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    // The braced and URN forms are accepted only with hyphens; 32 bare digits pass only without a
    // wrapper.
    bool hyphenated_only = false;
    if (starts_with_ascii_ci(text, "urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
        hyphenated_only = true;
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, text.size() - 2);
        offset = 1;
        hyphenated_only = true;
    }

    // Every character must be a hexadecimal digit or a hyphen.
    for (std::size_t i = 0; i < body.size(); ++i) {
        // This runs before the length and group checks, so a bad character is reported in
        // preference to a wrong shape.
        if (body[i] != '-' && hex_value(body[i]) < 0) return std::unexpected(bad_character(text, i, offset));
    }

    std::string digits;
    digits.reserve(32);
    if (body.find('-') == std::string_view::npos) {
        if (hyphenated_only) return std::unexpected(std::string("invalid group count: expected 5, found 1"));
        if (body.size() != 32) return std::unexpected(fmt::format("invalid length: found {}", text.size()));
        digits = body;
    } else {
        std::vector<std::string_view> groups;
        std::size_t start = 0;
        for (;;) {
            auto dash = body.find('-', start);
            // Two adjacent hyphens, or one at either end, give an empty group, which the count or
            // length check then refuses.
            groups.push_back(body.substr(start, dash == std::string_view::npos ? dash : dash - start));
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
        if (groups.size() != 5) {
            return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups.size()));
        }
        static constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
        for (std::size_t g = 0; g < 5; ++g) {
            if (groups[g].size() != lengths[g]) {
                return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                                                   lengths[g], groups[g].size()));
            }
            digits += groups[g];
        }
    }

    Uuid id;
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits make one byte, high half first: "7f" gives 7 << 4 | 15, which is 127.
        id.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    }
    return id;
}

}  // namespace vantu
