/*
 * Turns numbers, durations, timestamps, characters and input text into strings for display, and
 * holds the UTF-8 routines this needs. Both timestamp formatters split their input into whole
 * seconds and a fraction, let `date_time` write the seconds, and add the fraction themselves.
 * Excerpts and trimming walk the text with `decode_utf8`, which moves forward on malformed bytes
 * too, so those loops end on any input. Functions that return a `string_view` point into the
 * caller's text, which must outlive the result. No state is kept between calls.
 */
#include "vantu/types/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include <unicode/uchar.h>

namespace vantu {

namespace {

template <typename F>
std::string shortest_fixed(F value) {
    // Taken before `to_chars`, which would spell the sign of a negative NaN; here every NaN reads
    // the same.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest digits that
    // read back as the same value, and never an exponent.
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";  // unreachable: the buffer holds any double
    return std::string(buf.data(), end);
}

// `int_part` followed by the significant digits of `frac` (a value below
// 10 * `unit`, where `unit` is the place value of the first fraction digit).
std::string decimal(std::uint64_t int_part, std::uint64_t frac, std::uint64_t unit) {
    // Leading zeros of the fraction are kept and trailing ones dropped. With `int_part` 1, `frac`
    // 50'000'000 and `unit` 100'000'000 the loop writes '0', then '5', and stops because nothing
    // remains: "1.05".
    std::string out = std::to_string(int_part);
    if (frac == 0) return out;
    out += '.';
    while (frac > 0 && unit > 0) {
        out += static_cast<char>('0' + frac / unit);
        frac %= unit;
        unit /= 10;
    }
    return out;
}

// Rounds toward negative infinity, where `/` rounds toward zero. For -1 and 86400 the quotient is
// 0 with a remainder, so it drops to -1. Times before 1970 need this to get a remainder that is
// not negative. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, in 64-bit arithmetic
// so that every day count of a 64-bit microsecond value maps to a date.
Civil civil_from_days(std::int64_t z) {
    // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last, so month
    // lengths do not depend on the year. Day 0 of 1970 becomes 719468, which gives era 4, `doe`
    // 135080, `yoe` 369, `doy` 306 and `mp` 10: 1 January 1970.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    // Takes out the leap days before dividing by 365: one for each four years, put back for each
    // century, and one more for the last day of the 400-year era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    // Months count from March as 0; 153 is the number of days in five months from March to July.
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year that began the March before, so they need one more.
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

void append_year(std::string& out, std::int64_t year) {
    char buf[32];
    int n;
    if (year >= 0 && year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
    } else {
        // Years outside four digits carry a sign, so they can't be mistaken for plain ones: 10000
        // gives "+10000" and -1 gives "-0001".
        n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
    }
    out.append(buf, static_cast<std::size_t>(n));
}

// Date and time to the second: "YYYY-MM-DDTHH:MM:SS".
std::string date_time(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, 86400);
    // Within [0, 86399] for negative input too: -1 gives day -1 and second 86399, which is
    // 1969-12-31T23:59:59.
    const std::int64_t sod = seconds - days * 86400;
    const Civil c = civil_from_days(days);
    std::string out;
    out.reserve(40);
    append_year(out, c.year);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02lld:%02lld:%02lld", c.month, c.day,
                          static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                          static_cast<long long>(sod % 60));
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

bool needs_unicode_escape(char32_t c) {
    if (c < 0x20 || c == 0x7f) return true;
    // Printable ASCII leaves here. The plain space depends on it, since its category, space
    // separator, is escaped below.
    if (c < 0x7f) return false;
    const auto cp = static_cast<UChar32>(c);
    // A character that extends a grapheme would join the quote mark before it and be unreadable on
    // its own.
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(cp)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

}  // namespace

std::string format_float(double value) { return shortest_fixed(value); }

// Stays a `float` all the way: 0.1f gives "0.1", while the same value widened to `double` would
// need many more digits.
std::string format_f32(float value) { return shortest_fixed(value); }

std::string format_duration(std::uint64_t seconds, std::uint32_t nanos) {
    // An oversized `nanos` is carried first, so the unit is chosen by the whole length: 0 s and
    // 2'500'000'000 ns give "2.5s".
    seconds += nanos / 1'000'000'000u;
    nanos %= 1'000'000'000u;
    if (seconds > 0) return decimal(seconds, nanos, 100'000'000) + "s";
    // The last argument is a tenth of the chosen unit, in nanoseconds: 1'500'000 ns splits into 1
    // and 500'000, with 100'000 as the first digit's place, and gives "1.5ms".
    if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000) + "ms";
    if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100) + "µs";
    return std::to_string(nanos) + "ns";
}

std::string format_duration(std::chrono::nanoseconds d) {
    const std::int64_t n = d.count();
    // Magnitude as unsigned so that the most negative value stays exact.
    const std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string text = format_duration(mag / 1'000'000'000u, static_cast<std::uint32_t>(mag % 1'000'000'000u));
    return n < 0 ? "-" + text : text;
}

std::string escape_char(char32_t c) {
    std::string out = "'";
    switch (c) {
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (c > 0x10FFFF || needs_unicode_escape(c)) {
                char buf[16];
                int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out.append(buf, static_cast<std::size_t>(n));
            } else {
                append_utf8(out, c);
            }
    }
    out += '\'';
    return out;
}

std::string format_timestamp_rfc3339(std::int64_t micros) {
    // Floor division keeps the fraction in [0, 999999]: -1 splits into second -1 and 999999,
    // giving "1969-12-31T23:59:59.999999Z".
    const std::int64_t seconds = floor_div(micros, 1'000'000);
    const std::int64_t frac = micros - seconds * 1'000'000;
    std::string out = date_time(seconds);
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, ".%06lldZ", static_cast<long long>(frac));
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, std::string_view suffix) {
    // Carry whole seconds out of an oversized nanosecond count.
    seconds += static_cast<std::int64_t>(nanos / 1'000'000'000u);
    nanos %= 1'000'000'000u;
    std::string out = date_time(seconds);
    char buf[16];
    int n = 0;
    // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 gives ".120" and
    // 1'500 gives ".000001500". With `n` at 0, nothing is taken from the unset buffer.
    if (nanos == 0) {
        n = 0;
    } else if (nanos % 1'000'000 == 0) {
        n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    } else {
        n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
    out += suffix;
    return out;
}

std::int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// `pos` must be below `text.size()`. Malformed input gives U+FFFD and moves one byte, whatever
// length the lead byte announced, so the bytes after it are looked at again: E2 28 A1 reads as
// U+FFFD, "(", U+FFFD.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // `min` is the smallest code point that needs this length. It exposes overlong forms: C0 80
    // decodes to 0, below 0x80.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + len > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Surrogates are refused along with overlong and out-of-range values, as none of them is valid
    // UTF-8.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return c;
}

// Does not check `c`: the caller must rule out surrogates and values above 0x10FFFF. U+00E4 takes
// the second branch and becomes C3 A4.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_unicode_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(decode_utf8(text, next))) break;
        begin = next;
    }
    // From the end back: a character starts at the last byte that is not a
    // continuation byte; a malformed one is no white space.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        // The character must also end exactly at `end`. In a space followed by a stray 0x80, the
        // step back lands on the space, which ends one byte short; without this test the malformed
        // byte would be trimmed with it.
        if (!is_unicode_whitespace(decode_utf8(text, next)) || next != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

// The byte length of the first `kInputExcerptChars` characters, and the
// character count of the whole text when it is longer.
std::pair<std::size_t, std::size_t> input_excerpt_cut(std::string_view text) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    for (; chars < kInputExcerptChars && pos < text.size(); ++chars) decode_utf8(text, pos);
    // A first element equal to the text's size tells the callers that nothing was cut. Each
    // malformed byte counts as one character.
    if (pos >= text.size()) return {pos, chars};
    const std::size_t cut = pos;
    for (; pos < text.size(); ++chars) decode_utf8(text, pos);
    return {cut, chars};
}

}  // namespace

std::string input_excerpt(std::string_view text) {
    const auto [cut, chars] = input_excerpt_cut(text);
    if (cut == text.size()) return std::string(text);
    return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(chars) + " characters)";
}

std::string quoted_input(std::string_view text) {
    const auto [cut, chars] = input_excerpt_cut(text);
    if (cut == text.size()) return quoted_text(text);
    // Only the kept part is quoted, so the mark and the count stand outside the quotes and can't
    // be read as input.
    return quoted_text(text.substr(0, cut)) + "\u2026 (" + std::to_string(chars) + " characters)";
}

std::string cut_long_text(std::string_view text, std::size_t keep) {
    // Texts just over twice `keep` stay whole, as the notice would save little. It also keeps head
    // and tail apart: with `keep` 10, cutting starts at 53 bytes and removes at least 33.
    if (text.size() <= 2 * keep + 32) return std::string(text);
    const std::string_view head = utf8_prefix(text, keep);
    // The tail's start moves forward to a character boundary while the head's end moves back, so
    // neither part exceeds `keep` bytes. The notice counts from their real sizes.
    std::size_t tail_at = text.size() - keep;
    while (tail_at < text.size() && (static_cast<unsigned char>(text[tail_at]) & 0xC0) == 0x80) ++tail_at;
    const std::string_view tail = text.substr(tail_at);
    return std::string(head) + "\u2026 [" + std::to_string(text.size() - head.size() - tail.size()) +
           " bytes cut] \u2026" + std::string(tail);
}

std::string quoted_text(std::string_view text) {
    static const char* const hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Needed where `char` is signed: bytes from 0x80 up would be negative and pass for control
        // characters. As unsigned they are copied as they are, which leaves multi-byte characters
        // whole.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    return out + '"';
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // `text[cut]` is the first byte left out. If it continues a character, the cut would split it,
    // so it moves back: 61 C3 A9 with a limit of 2 keeps only 61.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The lead byte and its `extra` followers must all lie before `end`, or the loop would
        // read past the text.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// Changes A to Z alone, whatever the locale; bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vantu
