/*
 * Checks JSON values against a RecordSpec and reads them into Records, with error texts that say
 * what was found and what was expected. An object is matched to the fields by name and an array by
 * position; either way each value passes through take, which checks it and stores it under the
 * field's index. Reading stops at the first error. The Record getters convert a stored value only
 * when asked and lean on the earlier checks, so a getter has to suit the type its field was
 * declared with.
 */
#include "vantu/runtime/json_record.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu::json_record {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxDepth = 128;

// Works by code point, not by byte, so text beyond ASCII stays readable and only quotes,
// backslashes and control characters are escaped. The loop relies on decode_utf8 moving pos
// forward.
void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
}

// Marks a finite number as floating point when its text has no dot, so "2" becomes "2.0" and
// cannot be mistaken for an integer in an error. Infinity and NaN are left as they are.
std::string float_text(double v) {
    std::string s = format_float(v);
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Unsigned values are read as such because the upper half of their range does not fit a signed
// integer: 18446744073709551615 would print as -1.
std::string integer_text(const json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return std::to_string(v.get<std::int64_t>());
}

std::string invalid_value_integer(const json& v, std::string_view expected) {
    return fmt::format("invalid value: integer `{}`, expected {}", integer_text(v), expected);
}

// Integer range check shared by the integer field types.
std::optional<std::string> check_integer(const json& v, std::string_view name, std::int64_t lo, std::uint64_t hi) {
    // A float is refused even when it is whole, so 3.0 in an integer field is a type error, not a
    // range error.
    if (v.is_number_float())
        return fmt::format("invalid type: floating point `{}`, expected {}", float_text(v.get<double>()), name);
    if (!is_integer(v)) return invalid_type(v, name);
    // The lower bound is not tested for unsigned values, because the callers pass zero or a
    // negative number for it.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > hi) return invalid_value_integer(v, name);
        return std::nullopt;
    }
    const std::int64_t i = v.get<std::int64_t>();
    // The cast is made only for non-negative values, since -1 cast to unsigned would look like a
    // huge number. For a U32 field -1 fails the lower bound; for an I64 field -5 passes both
    // tests.
    if (i < lo || (i >= 0 && static_cast<std::uint64_t>(i) > hi)) return invalid_value_integer(v, name);
    return std::nullopt;
}

std::string with_elements(const RecordSpec& spec) {
    const std::size_t k = spec.fields.size();
    return fmt::format("{} with {} element{}", record_expectation(spec), k, k == 1 ? "" : "s");
}

// Stores a field's value in the record after its checks.
std::optional<std::string> take(const Field& field, const json& value, Record& record, std::size_t i) {
    // An explicit null in an optional field counts as absent and leaves the slot empty. In other
    // fields null goes on to the type check, which accepts it only for NullableText and Any.
    if (value.is_null() && field.presence == Presence::Optional) return std::nullopt;
    if (auto err = check_type(field.type, value)) return err;
    // Runs after the type check, so a field's own check can count on the declared JSON type.
    if (field.check) {
        if (auto err = field.check(value)) return err;
    }
    record.set(i, value);
    return std::nullopt;
}

// Reports the first missing required field in the order of the spec, whatever order the input had.
// Optional and defaulted fields are never reported here.
std::optional<std::string> missing_check(const RecordSpec& spec, const std::vector<bool>& seen) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && spec.fields[i].presence == Presence::Required)
            return fmt::format("missing field `{}`", spec.fields[i].name);
    }
    return std::nullopt;
}

}  // namespace

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", integer_text(value));
        case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case json::value_t::string: {
            // A long value is shown by its first characters and its length.
            const std::string& text = value.get_ref<const std::string&>();
            std::size_t cut = 0;
            std::size_t chars = 0;
            // Moves whole characters at a time, so the excerpt cannot end in the middle of a
            // multi-byte sequence.
            for (; chars < kInputExcerptChars && cut < text.size(); ++chars) decode_utf8(text, cut);
            std::string out = "string ";
            append_escaped(out, std::string_view(text).substr(0, cut));
            if (cut == text.size()) return out;
            // Goes on counting from where the excerpt stopped, so the number is the whole length
            // in characters, not bytes. With a limit of 3, "abcdé" would show "abc" followed by an
            // ellipsis and "(5 characters)".
            for (std::size_t pos = cut; pos < text.size(); ++chars) decode_utf8(text, pos);
            return out + fmt::format("\u2026 ({} characters)", chars);
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "discarded value";
    }
    return "value";
}

// Two names read "`a` or `b`" and three read "one of `a`, `b`, `c`". An empty list would end after
// "one of ", which is why read_record handles a spec without fields itself.
std::string expected_names(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

bool is_integer(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::expected<json, std::string> parse_text(std::string_view text) {
    auto value = read_json(text, {.max_depth = kMaxDepth});
    if (!value) return std::unexpected(std::move(value.error().message));
    return std::move(*value);
}

// Returns the error text, or nothing when the value fits; the value itself is not changed.
std::optional<std::string> check_type(FieldType type, const json& value) {
    switch (type) {
        case FieldType::Text:
            if (!value.is_string()) return invalid_type(value, "a string");
            return std::nullopt;
        case FieldType::NullableText:
            // Null passes and is stored as null, so the slot is filled but Record::text still
            // reports no value.
            if (!value.is_string() && !value.is_null()) return invalid_type(value, "a string");
            return std::nullopt;
        case FieldType::U32: return check_integer(value, kU32, 0, std::numeric_limits<std::uint32_t>::max());
        case FieldType::U64: return check_integer(value, kU64, 0, std::numeric_limits<std::uint64_t>::max());
        case FieldType::I64:
            // The upper bound is passed as unsigned, so 9223372036854775808, one past the signed
            // maximum, is refused instead of wrapping to a negative number.
            return check_integer(value, kI64, std::numeric_limits<std::int64_t>::min(),
                                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        case FieldType::F64:
            if (!value.is_number()) return invalid_type(value, kF64);
            return std::nullopt;
        case FieldType::F32:
            // Integers are accepted for float fields too, and size is not limited here;
            // Record::f32 deals with values too large for a float.
            if (!value.is_number()) return invalid_type(value, kF32);
            return std::nullopt;
        case FieldType::Bool:
            if (!value.is_boolean()) return invalid_type(value, "a boolean");
            return std::nullopt;
        case FieldType::TextList:
            if (!value.is_array()) return invalid_type(value, "a sequence");
            for (const auto& e : value) {
                // Names the offending element, not the list: ["a", 1] gives "invalid type: integer
                // `1`, expected a string".
                if (!e.is_string()) return invalid_type(e, "a string");
            }
            return std::nullopt;
        case FieldType::Any: return std::nullopt;
    }
    return std::nullopt;
}

std::string record_expectation(const RecordSpec& spec) {
    if (!spec.expectation.empty()) return std::string(spec.expectation);
    return fmt::format("struct {}", spec.name);
}

std::expected<Record, std::string> read_record(const RecordSpec& spec, const json& value) {
    Record record(spec.fields.size());
    std::vector<bool> seen(spec.fields.size(), false);
    if (value.is_object()) {
        // This json type keeps its keys sorted, so of two bad members the one whose key sorts
        // first is reported, not the one written first.
        for (const auto& [key, member] : value.items()) {
            std::size_t i = 0;
            while (i < spec.fields.size() && spec.fields[i].name != key) ++i;
            if (i == spec.fields.size()) {
                if (spec.unknown == UnknownKeys::Ignore) continue;
                if (spec.fields.empty())
                    return std::unexpected(fmt::format("unknown field `{}`, there are no fields", key));
                std::vector<std::string_view> names;
                for (const auto& f : spec.fields) names.push_back(f.name);
                return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, expected_names(names)));
            }
            seen[i] = true;
            if (auto err = take(spec.fields[i], member, record, i)) return std::unexpected(*err);
        }
        // Looks for missing fields only after all members have been read, so a bad value or an
        // unknown key is reported ahead of a missing field.
        if (auto err = missing_check(spec, seen)) return std::unexpected(*err);
        return record;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (i >= n) {
                // Past the end of the array only defaulted fields may be left out. With one
                // element for a required, a defaulted and an optional field, the second is skipped
                // and the third gives the length error.
                if (spec.fields[i].presence == Presence::Defaulted) continue;
                return std::unexpected(fmt::format("invalid length {}, expected {}", n, with_elements(spec)));
            }
            if (auto err = take(spec.fields[i], value[i], record, i)) return std::unexpected(*err);
        }
        // Surplus elements are noticed last, so a bad value among the declared fields is reported
        // first.
        if (n > spec.fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
        return record;
    }
    return std::unexpected(invalid_type(value, record_expectation(spec)));
}

std::expected<std::optional<std::vector<Record>>, std::string> read_record_list(const RecordSpec& spec,
                                                                                const json& value) {
    // Null succeeds with no list, which callers can tell apart from the empty list that [] gives.
    if (value.is_null()) return std::optional<std::vector<Record>>{};
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<Record> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_object() && !element.is_array())
            return std::unexpected(invalid_type(element, record_expectation(spec)));
        auto record = read_record(spec, element);
        // One bad element fails the whole list; the records read so far are dropped.
        if (!record) return std::unexpected(record.error());
        out.push_back(std::move(*record));
    }
    return std::optional<std::vector<Record>>(std::move(out));
}

std::optional<std::string> Record::text(std::size_t i) const {
    // The string test is needed because a NullableText slot may hold null, and converting that to
    // a string would throw.
    if (!slots_[i] || !slots_[i]->is_string()) return std::nullopt;
    return slots_[i]->get<std::string>();
}

std::optional<std::uint32_t> Record::u32(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    // Narrowing loses nothing for a field declared U32, because check_type has already held the
    // value to that range.
    return static_cast<std::uint32_t>(slots_[i]->get<std::uint64_t>());
}

std::optional<std::uint64_t> Record::u64(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    return slots_[i]->get<std::uint64_t>();
}

std::optional<std::int64_t> Record::i64(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    return slots_[i]->get<std::int64_t>();
}

std::optional<double> Record::f64(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    return slots_[i]->get<double>();
}

std::optional<float> Record::f32(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    const double d = slots_[i]->get<double>();
    // Values past the largest float round to infinity, like the hardware does.
    constexpr double kOverflow = 3.4028235677973366e38;
    // The sign is carried over, so 1e39 becomes infinity and -1e39 becomes negative infinity. NaN
    // and values already infinite skip this branch and are simply cast.
    if (std::isfinite(d) && std::abs(d) >= kOverflow)
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
    return static_cast<float>(d);
}

std::optional<bool> Record::boolean(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    return slots_[i]->get<bool>();
}

std::optional<std::vector<std::string>> Record::texts(std::size_t i) const {
    if (!slots_[i]) return std::nullopt;
    return slots_[i]->get<std::vector<std::string>>();
}

// Lets an array stop early once it covers the last required field. A required field and two
// optional ones turn ["x"] into ["x", null, null], and take treats those nulls as absent.
std::expected<Record, std::string> read_record_allowing_short_array(const RecordSpec& spec, const json& value) {
    if (value.is_array() && value.size() < spec.fields.size()) {
        std::size_t needed = 0;
        for (std::size_t i = 0; i < spec.fields.size(); ++i)
            if (spec.fields[i].presence == Presence::Required) needed = i + 1;
        // An array too short even for the required fields is passed on unpadded, so the length
        // error gives its real size.
        if (value.size() >= needed) {
            // Pads a copy, because the caller's value is const and must stay as it was.
            json padded = value;
            while (padded.size() < spec.fields.size()) padded.push_back(nullptr);
            return read_record(spec, padded);
        }
    }
    return read_record(spec, value);
}

}  // namespace vantu::json_record
