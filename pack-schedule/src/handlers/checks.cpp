/*
 * Judges trigger times, repeat rules and action texts, and turns timestamps into UTC instants. A
 * small cursor walks a timestamp strictly from left to right, and the calendar and time-of-day
 * checks come only after the whole text has been read. A repeat rule is split into fields, and
 * each field is held against the table row at the same position. A bad timestamp yields an empty
 * optional from the parser itself, which parse_future_at turns into an error naming the verb.
 */
#include "vantu/pack_schedule/checks.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vantu/request/request.hpp"
#include "vantu/types/text.hpp"

namespace vantu::schedule {

namespace {

// A cursor over the text being read.
struct Reader {
    std::string_view text;
    // Stays at or below text.size(), which the subtraction in digits() relies on: it is unsigned
    // and would wrap otherwise.
    std::size_t pos = 0;

    bool done() const { return pos == text.size(); }
    bool take(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Exactly `n` decimal digits.
    std::optional<int> digits(std::size_t n) {
        if (text.size() - pos < n) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // The cursor moves only once all the digits have been read, so a failed call leaves it
        // where it was.
        pos += n;
        return value;
    }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The zone designator; the offset east of UTC in seconds.
std::optional<int> read_offset(Reader& r) {
    // The named zones are compared with the whole rest of the text, so "Z" followed by anything
    // fails here and then fails again for want of a sign.
    const std::string_view rest = r.text.substr(r.pos);
    if (rest == "Z" || rest == "z") {
        r.pos = r.text.size();
        return 0;
    }
    if (rest.size() == 3 && lower(rest[0]) == 'u' && lower(rest[1]) == 't' && lower(rest[2]) == 'c') {
        r.pos = r.text.size();
        return 0;
    }
    int sign = 0;
    if (r.take('+'))
        sign = 1;
    else if (r.take('-'))
        sign = -1;
    else
        return std::nullopt;
    auto hh = r.digits(2);
    if (!hh || !r.take(':')) return std::nullopt;
    auto mm = r.digits(2);
    if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
    // East is positive: "+02:00" gives 7200 and "-05:30" gives -19800.
    return sign * (*hh * 3600 + *mm * 60);
}

RuntimeError invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

struct CronField {
    std::string_view name;
    std::uint64_t min;
    std::uint64_t max;
};

// The order is that of the fields in the expression, since parse_repeat indexes this table by
// field position. Both bounds are inclusive.
constexpr std::array<CronField, 5> kCronFields{{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12},
    {"day-of-week", 0, 7},
}};

// Fields of `expr` split at runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view expr) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < expr.size()) {
        const std::size_t at = pos;
        // decode_utf8 moves `pos` past the character, which is what advances the loop; `at` keeps
        // the character's first byte, where a field may end or start.
        const char32_t c = decode_utf8(expr, pos);
        if (is_unicode_whitespace(c)) {
            if (start != std::string_view::npos) fields.push_back(expr.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // The last field has no white space after it to close it. An empty or blank text leaves the
    // list empty, which parse_repeat refuses by its count.
    if (start != std::string_view::npos) fields.push_back(expr.substr(start));
    return fields;
}

// "+"? digit+ fitting 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view token) {
    // from_chars takes no leading "+", so one is removed here; "+5" reads as 5, while "+", "++5"
    // and "-5" are refused.
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

}  // namespace

UtcInstant instant_of(SystemTime time) {
    // Rounding down rather than toward zero keeps the nanoseconds from going negative: half a
    // second before the epoch becomes -1 seconds and 500,000,000 nanoseconds.
    const auto secs = std::chrono::floor<std::chrono::seconds>(time);
    return UtcInstant{secs.time_since_epoch().count(), static_cast<std::uint32_t>((time - secs).count())};
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
    Reader r{text};
    auto year = r.digits(4);
    if (!year || !r.take('-')) return std::nullopt;
    auto month = r.digits(2);
    if (!month || !r.take('-')) return std::nullopt;
    auto day = r.digits(2);
    if (!day) return std::nullopt;
    if (!r.take('T') && !r.take('t') && !r.take(' ')) return std::nullopt;
    auto hour = r.digits(2);
    if (!hour || !r.take(':')) return std::nullopt;
    auto minute = r.digits(2);
    if (!minute || !r.take(':')) return std::nullopt;
    auto second = r.digits(2);
    if (!second) return std::nullopt;
    std::uint32_t nanos = 0;
    if (r.take('.')) {
        std::size_t count = 0;
        while (!r.done() && r.text[r.pos] >= '0' && r.text[r.pos] <= '9') {
            // Digits beyond the ninth are read and dropped.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.text[r.pos] - '0');
            ++count;
            ++r.pos;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits, and seven
        // multiplications by ten make it 250,000,000.
        for (; count < 9; ++count) nanos *= 10;
    }
    auto offset = read_offset(r);
    if (!offset || !r.done()) return std::nullopt;

    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // date.ok() refuses days the month lacks, such as February 30. Second 60 is let through for
    // any minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    int sec = *second;
    // A leap second is folded into second 59, so 23:59:60.5 becomes second 59 with 1,500,000,000
    // nanoseconds. It thus sorts after 23:59:59.999 and before the following midnight.
    if (sec == 60) {
        sec = 59;
        nanos += 1'000'000'000u;
    }
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    const std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + sec;
    // Local time minus the eastward offset gives UTC: 2027-01-01T00:00:00+02:00 is 1,798,761,600 -
    // 7,200 = 1,798,754,400, which is 22:00 on the day before.
    return UtcInstant{local - *offset, nanos};
}

std::expected<UtcInstant, RuntimeError> parse_future_at(std::string_view verb, std::string_view at, UtcInstant now) {
    auto instant = parse_rfc3339(at);
    if (!instant)
        return std::unexpected(invalid(fmt::format(
            "{}.at: must be an RFC 3339 timestamp (e.g. \"2027-01-01T00:00:00Z\"), got {}", verb, quoted_text(at))));
    // An instant equal to `now` is refused too; one nanosecond later is enough to pass.
    if (*instant <= now)
        return std::unexpected(invalid(
            fmt::format("{}.at: cannot schedule in the past (got {}); use a future timestamp", verb, quoted_text(at))));
    return *instant;
}

std::expected<void, RuntimeError> parse_repeat(std::string_view expr) {
    if (expr == "daily" || expr == "weekly" || expr == "monthly") return {};
    const auto fields = split_fields(expr);
    // The count must match before the loop below, which uses one index for both the fields and the
    // table.
    if (fields.size() != kCronFields.size())
        return std::unexpected(invalid(fmt::format(
            "invalid repeat expression {}: must be \"daily\", \"weekly\", \"monthly\", or a 5-field cron expression "
            "(MIN HOUR DOM MON DOW)",
            quoted_text(expr))));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = kCronFields[i];
        if (fields[i] == "*") continue;
        auto value = read_unsigned(fields[i]);
        if (!value)
            return std::unexpected(
                invalid(fmt::format("invalid repeat expression {}: cron {} field {} is not \"*\" or a non-negative "
                                    "integer",
                                    quoted_text(expr), field.name, quoted_text(fields[i]))));
        // Each field is judged by itself, without regard to the others. The message shows the
        // parsed number, so "+075" is reported as 75.
        if (*value < field.min || *value > field.max)
            return std::unexpected(
                invalid(fmt::format("invalid repeat expression {}: cron {} field {} is out of range "
                                    "{}\u2013{}",
                                    quoted_text(expr), field.name, *value, field.min, field.max)));
    }
    return {};
}

std::expected<void, RuntimeError> validate_schedule_action(std::string_view action) {
    // Only success or failure matters here; the parsed request is dropped and the verb keeps the
    // text.
    auto parsed = parse_request(action);
    if (!parsed)
        return std::unexpected(invalid(fmt::format(
            "schedule.action: invalid DSL ({}); provide a valid verb call (e.g. \"remind(content=\\\"hello\\\")\")",
            parsed.error().to_string())));
    return {};
}

}  // namespace vantu::schedule
