/*
 * Condenses JSON results for reading by an agent and provides the date, rounding and label helpers
 * that go with it. present_value hands the document to walk, which calls present_entry for each
 * object entry; that function rewrites the value, recurses into containers or asks for the entry
 * to be erased. What happens to a value depends on its key and type, and a flag carried down the
 * recursion marks everything beneath a "properties" key.
 */
#include "vantu/runtime/presentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantu/types/text.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
namespace {

using json = nlohmann::json;

// Nulls under these keys say something ("not yet", "none") and are kept.
constexpr std::array<std::string_view, 12> kKeptNullKeys{
    "completed_at", "deleted_at",   "due_at",      "read_at",   "started_at",    "superseded_at",
    "applied_at",   "withdrawn_at", "reviewed_at", "parent_id", "superseded_by", "replaced_by",
};

constexpr std::array<std::string_view, 7> kScoreKeys{
    "score", "salience", "decay_factor", "rrf_score", "similarity", "cross_encoder_score", "graph_proximity_score",
};

constexpr std::int64_t kSecondsPerDay = 86400;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_identifier_key(std::string_view key) {
    if (key == "id" || key == "superseded_by" || key == "replaced_by") return true;
    // "full_id" is exempt so that a result can still carry one unshortened identifier, while keys
    // such as "parent_id" match by suffix.
    return key != "full_id" && key.ends_with("_id");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid_shaped(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Looks only at the first 14 characters, although 16 must be present. Minutes and seconds may
// still be unreadable, in which case age_text falls back to plain text.
bool is_timestamp_shaped(std::string_view s) {
    if (s.size() < 16) return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12})
        if (!is_digit(s[i])) return false;
    return s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':';
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> read_field(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // There is no overflow check; age_text passes fields of at most four characters, which cannot
    // overflow.
    std::int64_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t count) {
    // decode_utf8 moves pos past one character per call, so the cut does not fall inside a
    // multi-byte sequence.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < s.size(); ++n) decode_utf8(s, pos);
    return std::string(s.substr(0, pos));
}

// "{n}s ago" / "{n}m ago" / "{n}h ago" for a time less than a day ago; the
// date and minute otherwise.
std::string age_text(std::string_view s, std::int64_t now) {
    if (s.size() >= 19) {
        auto year = read_field(s.substr(0, 4));
        auto month = read_field(s.substr(5, 2));
        auto day = read_field(s.substr(8, 2));
        auto hour = read_field(s.substr(11, 2));
        auto minute = read_field(s.substr(14, 2));
        auto second = read_field(s.substr(17, 2));
        if (year && month && day && hour && minute && second) {
            const std::int64_t then =
                *hour * 3600 + *minute * 60 + *second + days_from_civil(*year, *month, *day) * kSecondsPerDay;
            // A time in the future wraps round to a huge age.
            const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then);
            // Division rounds down: an age of 3599 seconds gives "59m ago" and 7199 gives "1h
            // ago". From 86400 on, the text is cut to its first 16 characters, as in
            // "2024-05-01T12:30".
            if (age < 60) return std::to_string(age) + "s ago";
            if (age < 3600) return std::to_string(age / 60) + "m ago";
            if (age < static_cast<std::uint64_t>(kSecondsPerDay)) return std::to_string(age / 3600) + "h ago";
        }
    }
    return first_chars(s, 16);
}

double number_of(const json& v) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values, and those above the signed range would be misread as int64.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

void walk(json& value, std::int64_t now, bool inside);

// Rewrites one object entry in place; false when the entry is to be dropped.
bool present_entry(std::string_view key, json& v, std::int64_t now, bool inside) {
    // Once set, the flag stays set for everything nested below. It only turns off the timestamp
    // rewrite; identifiers are still shortened and empty values still dropped.
    const bool in_properties = inside || key == "properties";
    switch (v.type()) {
        case json::value_t::null: return listed(kKeptNullKeys, key);
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            if (listed(kScoreKeys, key)) v = round_score(number_of(v));
            return true;
        case json::value_t::string: {
            const auto& text = v.get_ref<const std::string&>();
            if (text.empty()) return false;
            if (is_identifier_key(key) && is_uuid_shaped(text)) {
                v = text.substr(0, 8);
            } else if (!in_properties && is_timestamp_shaped(text)) {
                v = age_text(text, now);
            }
            return true;
        }
        case json::value_t::array:
        case json::value_t::object:
            // Emptiness is judged before the recursion, so an object that loses all its entries in
            // the walk stays as {}.
            if (v.empty()) return false;
            walk(v, now, in_properties);
            return true;
        default: return true;
    }
}

void walk(json& value, std::int64_t now, bool inside) {
    if (value.is_array()) {
        // Elements are never removed from an array, and strings or nulls directly inside one stay
        // as they are, since the rewriting rules need a key.
        for (json& element : value) walk(element, now, inside);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (present_entry(it.key(), it.value(), now, inside)) {
                ++it;
            } else {
                // erase returns the iterator to the next entry, so the loop must not advance it
                // again.
                it = value.erase(it);
            }
        }
    }
}

}  // namespace

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last; January and February therefore belong to the previous year. 1970-01-01 becomes
// year 1969 with era 4, yoe 369, doy 307 and doe 135081, and 584388 + 135081 - 719469 = 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (m <= 2) y -= 1;
    // Subtracting 399 makes the division round down for negative years too, which keeps yoe within
    // 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719469;
}

// Rounds to three significant digits. For 0.01234567, e is -2 and s is 10000, so 123.4567 rounds
// to 123 and the result is 0.0123. Zero is returned early because its logarithm is not finite.
json round_score(double x) {
    if (x == 0.0) return x;
    if (!std::isfinite(x)) return nullptr;
    const auto e = static_cast<std::int32_t>(std::floor(std::log10(std::fabs(x))));
    const double s = std::pow(10.0, static_cast<double>(2 - e));
    const double rounded = std::round(x * s) / s;
    // For extremely small values the scale overflows to infinity and the quotient is NaN; such
    // results become null as well.
    if (!std::isfinite(rounded)) return nullptr;
    return rounded;
}

// In other modes the value is returned unchanged. A top-level string or number is not altered in
// any mode, because walk acts on containers only.
json present_value(json value, PresentationMode mode, std::int64_t now_seconds) {
    if (mode == PresentationMode::Agent || mode == PresentationMode::Unset) walk(value, now_seconds, false);
    return value;
}

// A name made up only of whitespace counts as missing. A usable name is returned untrimmed.
std::string hit_label(const Note& note) {
    if (note.name && !trim_unicode_whitespace(*note.name).empty()) return *note.name;
    return "[" + format_uuid(note.id) + "]";
}

}  // namespace vantu
