/*
 * Checks that `read_json` stops at its limits on depth, size and element count, and that it
 * reports whichever problem comes first in the text. Small generators build input of exact depth
 * or length, and a table pairs each text and its limits with the expected error. A second test
 * covers plain values, library messages and the variant that returns a discarded value.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "vantu/types/json_read.hpp"

namespace vantu {
namespace {

// `n` is the nesting depth: 2 gives "[[]]".
std::string arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }
std::string objects(std::size_t n) {
    std::string s;
    // Each object holds the next as its value, so `n` is again the depth: 2 gives {"k":{"k":1}}.
    for (std::size_t i = 0; i < n; ++i) s += "{\"k\":";
    return s + "1" + std::string(n, '}');
}
std::string elements(std::size_t n) {
    std::string s = "[";
    // Each element holds an array of its own, so a reader that counted inner elements too would
    // exceed a limit of `n`.
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{\"a\":[1,2]}" : "{\"a\":[1,2]}";
    return s + "]";
}

TEST(JsonRead, LimitsAreEnforcedWhileReading) {
    using Kind = JsonReadError::Kind;
    struct Case {
        std::string text;
        JsonLimits limits;
        std::optional<Kind> error;  // none: reads
        std::string message;        // checked when not empty
        // Bytes for a text that is too large, elements for an array that is too long. It is
        // compared in every failing case, so other errors must leave it at 0.
        std::size_t count = 0;
    };
    const std::size_t kDefault = kMaxJsonDepth;
    const Case cases[] = {
        {arrays(kDefault), {}, {}, ""},
        {arrays(kDefault + 1), {}, Kind::TooDeep, "nesting deeper than 512 levels"},
        {objects(kDefault), {}, {}, ""},
        {objects(kDefault + 1), {}, Kind::TooDeep, "nesting deeper than 512 levels"},
        // Far deeper than a recursive reader or walk could survive.
        {arrays(1'000'000), {}, Kind::TooDeep, "nesting deeper than 512 levels"},
        {objects(1'000'000), {}, Kind::TooDeep, "nesting deeper than 512 levels"},
        {arrays(3), {.max_depth = 3}, {}, ""},
        {arrays(4), {.max_depth = 3}, Kind::TooDeep, "nesting deeper than 3 levels"},
        {"\"[[[[\"", {.max_depth = 0}, {}, ""},
        {"[]", {.max_depth = 0}, Kind::TooDeep, "nesting deeper than 0 levels"},
        // Brackets inside strings do not nest.
        {"[\"" + std::string(1000, '[') + "\"]", {.max_depth = 1}, {}, ""},
        {R"(["\"[[[", "\\", "[[", "\\\"]]"])", {.max_depth = 1}, {}, ""},
        {R"(["\\", [[]]])", {.max_depth = 2}, Kind::TooDeep, "nesting deeper than 2 levels"},
        // A syntax error before the deep part is reported as such, in text order.
        {"[x" + arrays(600), {}, Kind::Syntax, ""},
        {"{} {}", {}, Kind::Syntax, ""},
        {"", {}, Kind::Syntax, ""},
        {std::string(10, ' ') + "1", {.max_bytes = 11}, {}, ""},
        {std::string(11, ' ') + "1",
         {.max_bytes = 11},
         Kind::TooLarge,
         "text of 12 bytes is longer than the maximum of 11 bytes",
         12},
        {elements(100), {.max_elements = 100}, {}, ""},
        {elements(100'000),
         {.max_elements = 100},
         Kind::TooManyElements,
         "array has 100000 elements; max is 100",
         100'000},
        // Only the outermost array's elements count.
        {"{\"a\":[1,2,3]}", {.max_elements = 2}, {}, ""},
        {"[[1,2,3]]", {.max_elements = 2}, {}, ""},
        // The first breach in text order decides.
        {"[1,2,3," + arrays(10) + "]", {.max_depth = 5, .max_elements = 2}, Kind::TooDeep, ""},
        {"[1,2,3,x]", {.max_elements = 2}, Kind::Syntax, ""},
    };
    for (const auto& c : cases) {
        // Some texts have millions of characters; a short prefix keeps failure output readable.
        const auto shown = c.text.substr(0, 40);
        const auto result = read_json(c.text, c.limits);
        if (!c.error) {
            // The streamed part is evaluated only on failure, so `error()` is not called on a
            // result that holds a value.
            EXPECT_TRUE(result.has_value()) << shown << ": " << result.error().message;
            continue;
        }
        // Stops the test here, since the checks below read `error()`, which needs a failed result.
        ASSERT_FALSE(result.has_value()) << shown;
        EXPECT_EQ(result.error().kind, *c.error) << shown << ": " << result.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message) << shown;
        }
        EXPECT_EQ(result.error().count, c.count) << shown;
    }
}

TEST(JsonRead, ValuesAndMessages) {
    // The expected value comes from the JSON library's own parser, so both must agree on number
    // types as well as structure.
    EXPECT_EQ(*read_json(" {\"a\":[1,\"x\",null,true,2.5,-3]}\n"),
              nlohmann::json::parse(R"({"a":[1,"x",null,true,2.5,-3]})"));
    // A syntax error carries the JSON library's message, with where it happened.
    const auto bad = read_json("[1,");
    ASSERT_FALSE(bad.has_value());
    // Column 4 is just past the three characters read, where the text ends. Only this part is
    // matched, leaving the rest of the library's wording free.
    EXPECT_NE(bad.error().message.find("parse error at line 1, column 4"), std::string::npos) << bad.error().message;
    // A value at the depth limit can be copied and written out again.
    auto deep = read_json(arrays(kMaxJsonDepth));
    ASSERT_TRUE(deep.has_value());
    const nlohmann::json copy = *deep;
    // `dump` writes no white space by default, so the output must equal the generated text.
    EXPECT_EQ(copy.dump(), arrays(kMaxJsonDepth));
    // Limit breaches and syntax errors look the same through this function: both give a discarded
    // value, with no reason attached.
    EXPECT_TRUE(read_json_or_discarded(arrays(kMaxJsonDepth + 1)).is_discarded());
    EXPECT_TRUE(read_json_or_discarded("nope").is_discarded());
    EXPECT_EQ(read_json_or_discarded("[1]"), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace vantu
