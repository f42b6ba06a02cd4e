#pragma once

// Bounded JSON reading: the one way text that comes from outside the process
// (protocol lines, request texts, stored columns, files) becomes a JSON value.
//
// Contract: the limits below are checked before any value is built, by a
// scan of the text's brackets; a text that breaches one is walked by an event
// reader that builds nothing and keeps no recursion of its own, which reports
// the first failure in text order (a syntax error before the breach wins).
// Only a text within the limits is built into a value, so a value returned
// here never nests deeper than `max_depth` and the recursive walks of the JSON
// library (copy, compare, dump) stay within a bounded stack. The cost is one
// scan plus one ordinary parse.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantu {

// Deepest nesting of arrays and objects read by default.
inline constexpr std::size_t kMaxJsonDepth = 512;
// Longest text read by default (64 MiB).
inline constexpr std::size_t kMaxJsonBytes = std::size_t{64} << 20;

struct JsonLimits {
    // Arrays and objects nested in one another: 0 allows scalars only.
    std::size_t max_depth = kMaxJsonDepth;
    // Length of the text in bytes.
    std::size_t max_bytes = kMaxJsonBytes;
    // Elements of the outermost value when it is an array. When there are
    // more, the whole text is still walked (without building anything) so
    // that the error carries the true count.
    std::size_t max_elements = std::numeric_limits<std::size_t>::max();
};

struct JsonReadError {
    enum class Kind : std::uint8_t { Syntax, TooDeep, TooLarge, TooManyElements };
    Kind kind = Kind::Syntax;
    // Syntax: the JSON library's message. TooDeep: "nesting deeper than {max}
    // levels". TooLarge: "text of {n} bytes is longer than the maximum of {max}
    // bytes". TooManyElements: "array has {n} elements; max is {max}".
    std::string message;
    // TooLarge: the text's length; TooManyElements: the array's element count.
    std::size_t count = 0;
};

// The one complete JSON value of `text` (JSON white space around it allowed).
std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text, const JsonLimits& limits = {});

// `read_json` with the default limits, any failure giving a discarded value
// (`is_discarded()`), for readers that only need to know that a text is unusable.
nlohmann::json read_json_or_discarded(std::string_view text);

}  // namespace vantu
