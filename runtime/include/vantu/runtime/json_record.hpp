// Strict reader of typed records from JSON values: verb parameters, change
// sets and event payloads all go through it, so every pack reports a badly
// shaped argument with the same messages ("missing field `kind`",
// "invalid type: integer `1`, expected a string", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantu::json_record {

// Names of the numeric types in reader messages.
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kF32 = "f32";

// How an unexpected value is described: "null", "boolean `true`",
// "integer `-1`", "floating point `10.0`", "string \"x\"", "sequence", "map";
// a string of more than 100 characters by its first 100, as
// "string \"xx…x\"… (4096 characters)".
std::string describe(const nlohmann::json& value);

// A list of expected names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// "invalid type: {describe(value)}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// True for a JSON number written without fraction or exponent that fits a
// signed or an unsigned 64-bit integer.
bool is_integer(const nlohmann::json& value);

// Reads JSON text: nesting deeper than 128 arrays/objects is refused, and
// nothing but white space may follow the value.
std::expected<nlohmann::json, std::string> parse_text(std::string_view text);

enum class FieldType : std::uint8_t {
    Text,          // a string
    NullableText,  // a string or null (null is kept as a value)
    U32,
    U64,
    I64,
    F64,
    F32,
    Bool,
    TextList,  // an array of strings
    Any,       // any JSON value
};

enum class Presence : std::uint8_t {
    Required,   // must be given; null goes to the type check
    Optional,   // missing or null: absent
    Defaulted,  // missing (also at the end of the positional form): absent;
                // null goes to the type check
};

// Extra check of a field's value after its type check; returns the failure
// message. Called for present values only (never for an absent optional).
using FieldCheck = std::optional<std::string> (*)(const nlohmann::json& value);

struct Field {
    std::string_view name;
    FieldType type = FieldType::Any;
    Presence presence = Presence::Optional;
    FieldCheck check = nullptr;
};

enum class UnknownKeys : std::uint8_t { Refuse, Ignore };

struct RecordSpec {
    std::string_view name;  // "ListParams"
    std::span<const Field> fields;
    UnknownKeys unknown = UnknownKeys::Refuse;
    // Text naming the record in messages; empty means "struct {name}".
    std::string_view expectation = {};
};

// A record as read: one slot per field, in declaration order.
class Record {
public:
    explicit Record(std::size_t n) : slots_(n) {}

    bool has(std::size_t i) const { return slots_[i].has_value(); }
    // The value as given (after the type check); null only for NullableText,
    // Any with a Required or Defaulted presence.
    const nlohmann::json* raw(std::size_t i) const { return slots_[i] ? &*slots_[i] : nullptr; }

    std::optional<std::string> text(std::size_t i) const;
    std::optional<std::uint32_t> u32(std::size_t i) const;
    std::optional<std::uint64_t> u64(std::size_t i) const;
    std::optional<std::int64_t> i64(std::size_t i) const;
    std::optional<double> f64(std::size_t i) const;
    std::optional<float> f32(std::size_t i) const;
    std::optional<bool> boolean(std::size_t i) const;
    std::optional<std::vector<std::string>> texts(std::size_t i) const;
    std::optional<nlohmann::json> any(std::size_t i) const { return slots_[i]; }

    void set(std::size_t i, nlohmann::json value) { slots_[i] = std::move(value); }

private:
    std::vector<std::optional<nlohmann::json>> slots_;
};

// Reads a record from an object (keys in ascending byte order) or from an
// array holding the members by position; any other value is refused with the
// record's expectation text. The first failure ends the reading.
std::expected<Record, std::string> read_record(const RecordSpec& spec, const nlohmann::json& value);

// As `read_record`, except that an array reaching at least the last required
// member may leave out the members after it: they read as absent.
std::expected<Record, std::string> read_record_allowing_short_array(const RecordSpec& spec,
                                                                    const nlohmann::json& value);

// The type check of one field value on its own.
std::optional<std::string> check_type(FieldType type, const nlohmann::json& value);

// Reads a JSON array of records: null gives nothing, a non-array fails
// expecting "a sequence", an element that is neither object nor array fails
// with the record's expectation text.
std::expected<std::optional<std::vector<Record>>, std::string> read_record_list(const RecordSpec& spec,
                                                                                const nlohmann::json& value);

// "struct {name}" or the record's own expectation text.
std::string record_expectation(const RecordSpec& spec);

}  // namespace vantu::json_record
