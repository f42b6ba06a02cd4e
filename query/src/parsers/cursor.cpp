/*
 * Turns query text into an array of Unicode code points and reads tokens from it for both query
 * parsers. Positions are indices into that array, and slices are encoded back to UTF-8 when a
 * token is returned. The keyword, character, identifier, number and string readers skip leading
 * whitespace, whereas the float reader starts exactly at the cursor. A failed keyword match leaves
 * the word unread, so a caller can try something else; the other readers may already have moved
 * when they report an error.
 */
#include "parsers/cursor.hpp"

#include "vantu/types/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantu {

bool is_unicode_space(char32_t c) { return is_unicode_whitespace(c); }

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9');
    // The alphabetic property does not cover ordinary digits, so the number categories are tested
    // as well; '²' passes through the last of them.
    if (is_alphabetic(c)) return true;
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_identifier_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(vantu::decode_utf8(s, pos));
    return out;
}

std::string encode_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

namespace {

std::u16string to_utf16(std::u32string_view text) {
    std::u16string out;
    for (char32_t c : text) {
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Splits the 20 bits above U+FFFF into two units: U+1F600 becomes 0xF600, whose top
            // ten bits give 0xD83D and whose low ten bits give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::u32string from_utf16(std::u16string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Runs an ICU case function over a UTF-16 copy, because one character may map to several. The
// first try allows three units per input unit; on overflow ICU returns the length it needs and the
// call is repeated with exactly that size. The empty locale selects the root rules, not the
// machine's language. If ICU fails, the text comes back unchanged.
std::u32string map_case(std::u32string_view text, CaseFn fn) {
    const std::u16string src = to_utf16(text);
    std::u16string dst(src.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<std::size_t>(n), u'\0');
        // ICU functions do nothing when entered with a failure status, so it must be cleared
        // before the second call.
        status = U_ZERO_ERROR;
        n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
    }
    if (U_FAILURE(status)) return std::u32string(text);
    dst.resize(static_cast<std::size_t>(n));
    return from_utf16(dst);
}

// First character of the full upper-case mapping.
char32_t upper_first(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    const std::u32string one(1, c);
    const auto up = map_case(one, &u_strToUpper);
    // The mapping can be longer than one character: 'ß' becomes "SS", of which 'S' is returned.
    return up.empty() ? c : up[0];
}

}  // namespace

std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return out;
    }
    // The text is mapped as a whole because some mappings depend on neighbours, such as the Greek
    // sigma at the end of a word.
    return encode_utf8(map_case(decode_utf8(text), &u_strToLower));
}

// Trimming comes first, so error positions count code points from the first character that is not
// whitespace.
QueryCursor::QueryCursor(std::string_view text) : chars_(decode_utf8(trim_unicode_whitespace(text))) {}

std::string QueryCursor::rest() const { return slice(pos_, chars_.size()); }

std::string QueryCursor::slice(std::size_t from, std::size_t to) const {
    if (from >= to || from >= chars_.size()) return {};
    return encode_utf8(std::u32string_view(chars_).substr(from, to - from));
}

void QueryCursor::skip_whitespace() {
    while (!at_end() && is_unicode_space(chars_[pos_])) ++pos_;
}

std::expected<void, QueryError> QueryCursor::expect_char(char32_t c) {
    skip_whitespace();
    const std::string want = encode_utf8(c);
    if (at_end()) return std::unexpected(error("expected '" + want + "', got end of input"));
    // The character is consumed before it is compared, so a mismatch is reported at the index just
    // after it.
    const char32_t found = chars_[pos_++];
    if (found != c) return std::unexpected(error("expected '" + want + "', got '" + encode_utf8(found) + "'"));
    return {};
}

// The word must be given in upper case, since only the input is case-mapped. The position is
// committed after the last check, so a failure costs no more than the skipped whitespace.
bool QueryCursor::match_keyword(std::string_view word) {
    skip_whitespace();
    const std::size_t start = pos_;
    std::size_t i = start;
    for (char k : word) {
        if (i >= chars_.size() || upper_first(chars_[i]) != static_cast<char32_t>(k)) return false;
        ++i;
    }
    // Demands a word boundary: neither "LIMITS" nor "LIMIT10" matches LIMIT.
    if (i < chars_.size() && is_identifier_char(chars_[i])) return false;
    pos_ = i;
    return true;
}

// Digits are allowed in first place too, so "42" is an identifier here; a caller that minds must
// look at the first character beforehand.
std::expected<std::string, QueryError> QueryCursor::parse_identifier() {
    skip_whitespace();
    const std::size_t start = pos_;
    while (!at_end() && is_identifier_char(chars_[pos_])) ++pos_;
    if (pos_ == start) return std::unexpected(error("expected identifier"));
    return slice(start, pos_);
}

std::expected<std::uint64_t, QueryError> QueryCursor::parse_number() {
    skip_whitespace();
    const std::size_t start = pos_;
    while (!at_end() && chars_[pos_] >= '0' && chars_[pos_] <= '9') ++pos_;
    if (pos_ == start) return std::unexpected(error("expected number"));
    const std::string digits = slice(start, pos_);
    std::uint64_t value = 0;
    // The digits are already checked, so what can fail here is the range: 18446744073709551616 is
    // one too large and becomes an error.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::unexpected(error("invalid number: " + digits));
    return value;
}

std::expected<std::string, QueryError> QueryCursor::parse_string_literal() {
    skip_whitespace();
    if (at_end()) return std::unexpected(error("expected string literal"));
    const char32_t quote = chars_[pos_++];
    if (quote != '\'' && quote != '"') return std::unexpected(error("expected string literal"));
    // There are no escapes: a backslash is an ordinary character, and a quote can appear only
    // inside the other kind of quotes.
    const std::size_t start = pos_;
    while (!at_end() && chars_[pos_] != quote) ++pos_;
    if (at_end()) return std::unexpected(error("unterminated string literal"));
    std::string value = slice(start, pos_);
    ++pos_;
    return value;
}

std::expected<double, QueryError> QueryCursor::parse_float_literal() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    while (!at_end() && (chars_[pos_] == '.' || (chars_[pos_] >= '0' && chars_[pos_] <= '9'))) ++pos_;
    const std::string text = slice(start, pos_);
    // Accepted shape: digits with at most one point and at least one digit.
    std::size_t digits = 0, points = 0;
    for (char ch : text) {
        if (ch == '.')
            ++points;
        else if (ch != '-')
            ++digits;
    }
    // The scan takes "1.2.3" whole and it is refused here for its two points; a lone "-" is
    // refused for having no digit.
    if (digits == 0 || points > 1) return std::unexpected(error("invalid number: " + text));
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves value untouched when out of range, so it cannot tell the two cases apart
    // and strtod supplies the result.
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes an infinity, too small a zero, as when reading by hand.
        value = std::strtod(text.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::unexpected(error("invalid number: " + text));
    }
    return value;
}

}  // namespace vantu
