// The graph repository: namespace archives, the repository's NDJSON files,
// their content hash, import, export and sync.
//
// This header: the compact JSON text in which the repository files and the
// content hash are written. No white space between tokens; strings escape
// only the quotation mark, the backslash and characters below U+0020
// (\b \t \n \f \r, else \u00XX); doubles in their shortest round-trip digits,
// plain from 1e-5 up to below 1e16 (with ".0" when whole), otherwise as
// d[.ddd]e±X; a double that is not finite is null. Objects held as maps are
// written in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantu::vcs {

// Appends the string as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

// The double in the notation above ("1.0", "0.1", "1e+16", "null").
std::string format_double(double value);

// The double in plain decimal notation, shortest round-trip digits, never an
// exponent, a whole number without a fractional part ("1.5", "2", "NaN",
// "inf", "-inf").
std::string plain_decimal(double value);

// Appends a JSON value in compact text.
void append_json(std::string& out, const nlohmann::json& value);
std::string compact_json(const nlohmann::json& value);

// Nanoseconds since the Unix epoch of an RFC 3339 date-time
// (YYYY-MM-DD, "T", "t" or a blank, HH:MM:SS, an optional fraction, then "Z",
// "z" or ±HH:MM); nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// UTC text with "Z": no fraction, or 3, 6 or 9 digits as the value needs.
std::string format_rfc3339(std::int64_t nanos);

// Nanoseconds since the Unix epoch, now.
std::int64_t now_nanos();

}  // namespace vantu::vcs
