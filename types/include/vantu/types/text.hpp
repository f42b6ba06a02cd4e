#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Shared text forms: numbers, durations, characters and time stamps as the
// system prints them everywhere.
namespace vantu {

// Shortest decimal text that reads back as the same value, never with an
// exponent: 2 -> "2", 1.5 -> "1.5", 1e-7 -> "0.0000001", "NaN", "inf",
// "-inf", "-0".
std::string format_float(double value);
std::string format_f32(float value);

// Durations as "5s", "1.5s", "250ms", "3µs", "0ns": the largest unit of
// seconds/milliseconds/microseconds that is at least one, with every
// significant fraction digit. Negative durations get a leading "-".
std::string format_duration(std::chrono::nanoseconds d);
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos);

// A character between single quotes in escaped form: `'\''`, `'\\'`, `'\t'`,
// `'\r'`, `'\n'`, `'\0'`; control, unprintable and combining characters as
// `'\u{301}'`; anything else as itself.
std::string escape_char(char32_t c);

// `text` between double quotes with `"`, `\` and control characters
// escaped by a backslash: "a\"b", "\n", "\t", "\u{1b}".
std::string quoted_text(std::string_view text);

// User input shown in an error text: at most its first `kInputExcerptChars`
// characters, so that an error never grows with what was sent. A longer text
// is cut there and marked with "…" and its full length in characters:
// `input_excerpt` gives `abc… (250000 characters)`, `quoted_input` gives
// `"abc"… (250000 characters)`; a short text is given whole (`quoted_input`
// as `quoted_text` gives it).
inline constexpr std::size_t kInputExcerptChars = 100;
std::string input_excerpt(std::string_view text);
std::string quoted_input(std::string_view text);

// A text kept at both ends: `text` itself when it is at most 2 * `keep` + 32
// bytes long; else its first and last `keep` bytes or fewer, never splitting
// a UTF-8 sequence, around a mark of what was cut:
// "abc… [1234567 bytes cut] …xyz". Cutting a cut text gives it unchanged.
std::string cut_long_text(std::string_view text, std::size_t keep = 512);

// UTC RFC 3339 text with exactly six fraction digits and "Z"
// (0 -> "1970-01-01T00:00:00.000000Z"). Years outside 0..9999 carry their
// sign and at least four digits. Every input value prints.
std::string format_timestamp_rfc3339(std::int64_t micros);

// UTC RFC 3339 text whose fraction is left out when zero and otherwise has
// 3, 6 or 9 digits, the fewest that are exact; `suffix` is "Z" or "+00:00".
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, std::string_view suffix = "Z");

// Current time in whole microseconds since the Unix epoch (truncated).
std::int64_t now_micros();

// UTF-8 helpers. `decode_utf8` reads the character at `pos` and advances it;
// a malformed sequence reads as U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence: the whole text when it fits.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace vantu
