/*
 * Provides the text forms that the archive writer and the content hash are built on: JSON strings,
 * numbers and values, and RFC 3339 times as nanoseconds since 1970 in UTC. Equal values must give
 * equal bytes, because canonical_archive_json feeds this output to the hash. Number formatting
 * goes through shortest_digits and plain_from, which split a double into digits and an exponent
 * and lay them out again.
 */
#include "vantu/vcs/json_text.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vantu::vcs {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude and the decimal
// exponent of the first digit.
struct ShortestDigits {
    // The significant digits without a point; the point belongs after the first one, scaled by
    // exponent. So 1234.5 is held as "12345" with exponent 3.
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits += c;
    // from_chars rejects a leading plus, so that is skipped, while a minus is left in place for it
    // to read.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), out.exponent);
    return out;
}

// The digits laid out in plain notation; `whole_suffix` follows a whole number.
std::string plain_from(const ShortestDigits& d, const char* whole_suffix) {
    // Three cases, by where the point falls. Digits "12" with exponent -4 give point -3 and
    // 0.00012. Digits "15" with exponent 3 give point 4, two zeros of padding and 1500 plus the
    // suffix. Digits "125" with exponent 1 give 12.5.
    std::string out;
    const int point = d.exponent + 1;  // digits before the point
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
    } else if (static_cast<std::size_t>(point) >= d.digits.size()) {
        out = d.digits + std::string(static_cast<std::size_t>(point) - d.digits.size(), '0') + whole_suffix;
    } else {
        out = d.digits.substr(0, static_cast<std::size_t>(point)) + "." +
              d.digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    // The escape takes six characters and the terminating zero, which fits in
                    // eight.
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// The result keeps a point or an exponent, so a JSON reader sees a float again and not an integer:
// 2 is written as 2.0. NaN and infinity have no JSON form and become null.
std::string format_double(double value) {
    if (!std::isfinite(value)) return "null";
    // Both zeros compare equal to 0, so the sign bit is needed to tell them apart. They must leave
    // here, as shortest_digits expects a non-zero value.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    const std::string sign = value < 0 ? "-" : "";
    const ShortestDigits d = shortest_digits(std::fabs(value));
    // Exponents from -5 to 15 use plain notation: 1e15 is written as 1000000000000000.0 and
    // 0.00001 as itself. Beyond that comes scientific notation, such as 1e+16, 1.5e+20 or 1e-6.
    if (d.exponent >= -5 && d.exponent <= 15) return sign + plain_from(d, ".0");
    std::string out = sign + d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    out += d.exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(d.exponent));
    return out;
}

// For messages, not for JSON: it names NaN and infinity, never uses an exponent, and writes a
// whole number without .0, so 2.0 becomes 2.
std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    const std::string sign = value < 0 ? "-" : "";
    return sign + plain_from(shortest_digits(std::fabs(value)), "");
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Object keys
// come out sorted, because nlohmann::json stores objects in an ordered map, and no whitespace is
// added.
void append_json(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned integers have branches of their own and never pass through double,
        // which would lose digits above 2 to the power 53.
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: out += format_double(value.get<double>()); return;
        case nlohmann::json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::binary: out += "null"; return;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_json(out, item);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json(out, item);
            }
            out += '}';
            return;
        }
    }
}

std::string compact_json(const nlohmann::json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

namespace {

// Reads exactly count digits, with no sign or space allowed. It tests the bounds itself, so a
// position past the end gives false. On failure out may hold a partial number.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// Returns nanoseconds since 1970 in UTC, or nullopt for malformed text. A zone is required, either
// Z or an offset, and T may also be t or a space.
std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
    int year, month, day, hour, minute, second;
    // The size test has to stand before the direct indexing: with 19 characters present, positions
    // up to 16 can be read.
    if (!digits_at(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits_at(t, 5, 2, month) || t[7] != '-' ||
        !digits_at(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits_at(t, 11, 2, hour) ||
        t[13] != ':' || !digits_at(t, 14, 2, minute) || t[16] != ':' || !digits_at(t, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int64_t fraction = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Digits after the ninth are read but dropped, so the value is cut off and not
            // rounded.
            if (count < 9) fraction = fraction * 10 + (t[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: .5 is read as 5 and multiplied by ten eight
        // times, giving 500'000'000.
        for (std::size_t i = count; i < 9; ++i) fraction *= 10;
    }
    std::int64_t offset_minutes = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int oh, om;
        if (!digits_at(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
            !digits_at(t, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00
        // gives 120 minutes and becomes 10:00 UTC.
        offset_minutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Refuses trailing text after the zone.
    if (pos != t.size()) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // date.ok rejects days that don't exist, such as 30 February. Second 60 is let through for
    // leap seconds and counts as the first second of the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return seconds * 1'000'000'000 + fraction;
}

// The result is in UTC and ends in Z; an offset in the text that was parsed isn't kept.
std::string format_rfc3339(std::int64_t nanos) {
    using namespace std::chrono;
    std::int64_t secs = nanos / 1'000'000'000;
    std::int64_t frac = nanos % 1'000'000'000;
    // Division rounds toward zero, so times before 1970 need a borrow. For -500'000'000, secs is 0
    // and frac negative; after the borrow they are -1 and 500'000'000. The same step on days then
    // gives 1969-12-31T23:59:59.500Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const year_month_day date{sys_days(std::chrono::days(days))};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    std::string out = buf;
    if (frac != 0) {
        char digits[16];
        // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 gives .500 and
        // 1'500'000 gives .001500. A zero fraction is left out altogether.
        if (frac % 1'000'000 == 0) {
            std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
        } else if (frac % 1000 == 0) {
            std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1000));
        } else {
            std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
        }
        out += digits;
    }
    return out + "Z";
}

// Wall-clock time on the same scale as parse_rfc3339 and format_rfc3339. It can jump when the
// system clock is set, so don't measure durations with it.
std::int64_t now_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vantu::vcs
