/*
 * Fixes the exact output of the text helpers: numbers, durations, escaped characters, timestamps,
 * trimming and the shortening of long input. Most tests are tables of value and expected text run
 * through one loop. The shortening tests work out byte and character counts at the limits, because
 * a cut must not split a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantu/types/text.hpp"

namespace vantu {
namespace {

TEST(Text, Floats) {
    // Neither very small nor very large values switch to an exponent, whole numbers have no
    // decimal point, and negative zero keeps its sign.
    const std::pair<double, std::string> doubles[] = {
        {2.0, "2"},
        {1.5, "1.5"},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {0.0, "0"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {-3.25, "-3.25"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& [v, text] : doubles) EXPECT_EQ(format_float(v), text);
    // f32 values print their own shortest form, not the widened double's.
    EXPECT_EQ(format_f32(1.1f), "1.1");
    EXPECT_EQ(format_f32(0.3f), "0.3");
    EXPECT_EQ(format_f32(1e-7f), "0.0000001");
    // 2^24 as a 32-bit float prints its digits in full, without a fraction or an exponent.
    EXPECT_EQ(format_f32(16777216.0f), "16777216");
}

TEST(Text, Durations) {
    using namespace std::chrono;
    // The unit is the largest of s, ms, µs and ns that gives at least 1, and the rest follows as a
    // fraction without trailing zeros: 1'234'567 ns is 1.234567ms. Nothing above seconds is used,
    // so two minutes print as 120s.
    const std::pair<nanoseconds, std::string> cases[] = {
        {seconds(5), "5s"},
        {milliseconds(1500), "1.5s"},
        {milliseconds(250), "250ms"},
        {microseconds(3), "3µs"},
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
        {nanoseconds(1'234'567), "1.234567ms"},
        {nanoseconds(1'500), "1.5µs"},
        {minutes(2), "120s"},
        {milliseconds(-250), "-250ms"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
    // Nanoseconds beyond one second carry over into the whole seconds.
    EXPECT_EQ(format_duration(0, 2'500'000'000u), "2.5s");
}

TEST(Text, EscapedCharacters) {
    // The single quote is escaped and the double quote is not, as the result stands in single
    // quotes. Combining, zero-width and private-use characters appear as lower-case hex without
    // padding, while ä and the emoji stay as they are.
    const std::pair<char32_t, std::string> cases[] = {
        {U'a', "'a'"},           {U' ', "' '"},       {U'"', "'\"'"},      {U'\'', "'\\''"},
        {U'\\', "'\\\\'"},       {U'\t', "'\\t'"},    {U'\r', "'\\r'"},    {U'\n', "'\\n'"},
        {U'\0', "'\\0'"},        {0x1b, "'\\u{1b}'"}, {0x7f, "'\\u{7f}'"}, {0x301, "'\\u{301}'"},
        {0x200b, "'\\u{200b}'"}, {0xa0, "'\\u{a0}'"}, {0xe4, "'ä'"},       {0x1F600, "'\xf0\x9f\x98\x80'"},
        {0xe000, "'\\u{e000}'"},
    };
    // The cast prints the code as a number; C++20 deletes output of char32_t to a narrow stream.
    for (const auto& [c, text] : cases) EXPECT_EQ(escape_char(c), text) << static_cast<unsigned>(c);
}

TEST(Text, TimestampsWithSixDigits) {
    // Values are microseconds from 1970. Negative ones must round down to the earlier second: -1
    // is the last microsecond of 1969, not a negative fraction. Years above 9999 take a plus sign.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {1'735'787'045'000'000, "2025-01-02T03:04:05.000000Z"},
        {951'782'400'123'456, "2000-02-29T00:00:00.123456Z"},
        {253'402'300'800'000'000, "+10000-01-01T00:00:00.000000Z"},
        {-62'167'219'200'000'000, "0000-01-01T00:00:00.000000Z"},
        {-62'167'219'200'000'001, "-0001-12-31T23:59:59.999999Z"},
        // every 64-bit value prints as its own date, far outside the usual calendar range
        {std::numeric_limits<std::int64_t>::max(), "+294247-01-10T04:00:54.775807Z"},
        {std::numeric_limits<std::int64_t>::min(), "-290308-12-21T19:59:05.224192Z"},
    };
    for (const auto& [us, text] : cases) EXPECT_EQ(format_timestamp_rfc3339(us), text) << us;
}

TEST(Text, TimestampsWithShortestFraction) {
    // The fraction has no digits, or 3, 6 or 9, whichever is the shortest that loses nothing:
    // 250'000'000 ns gives .250 and 250'001'000 gives .250001.
    EXPECT_EQ(format_rfc3339(1'767'608'430, 250'000'000), "2026-01-05T10:20:30.250Z");
    EXPECT_EQ(format_rfc3339(1'767'608'430, 0), "2026-01-05T10:20:30Z");
    EXPECT_EQ(format_rfc3339(1'767'608'430, 250'001'000), "2026-01-05T10:20:30.250001Z");
    EXPECT_EQ(format_rfc3339(1'767'608'430, 250'000'001, "+00:00"), "2026-01-05T10:20:30.250000001+00:00");
}

TEST(Text, UnicodeWhitespaceTrim) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\xe3\x80\x80x y\xc2\x85\n"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8b"
                                      "x"),
              "\xe2\x80\x8b"
              "x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    // Malformed bytes at the end are no white space; a whole character is.
    EXPECT_EQ(trim_unicode_whitespace("x\x85 "), "x\x85");
    // \xe3\x80 is an ideographic space lacking its last byte, so it stays while the plain space
    // after it goes.
    EXPECT_EQ(trim_unicode_whitespace("x\xe3\x80 "), "x\xe3\x80");
    EXPECT_EQ(trim_unicode_whitespace("x\x80\xc2\x85"), "x\x80");
    EXPECT_EQ(trim_unicode_whitespace("\xc2\x85\xe3\x80\x80"), "");
}

TEST(Text, InputExcerptsAreShortAndMarked) {
    EXPECT_EQ(quoted_input("a\"b"), "\"a\\\"b\"");
    const std::string hundred(100, 'x');
    EXPECT_EQ(input_excerpt(hundred), hundred);
    // 100 characters is the longest text kept whole. The mark and the full count stand outside the
    // closing quote.
    EXPECT_EQ(quoted_input(hundred + "y"), "\"" + hundred + "\"\u2026 (101 characters)");
    // Characters, not bytes: a cut never splits a character.
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\u00e9";
    // 200 bytes are 100 two-byte characters.
    EXPECT_EQ(input_excerpt(accents), accents.substr(0, 200) + "\u2026 (300 characters)");
    EXPECT_LT(quoted_input(std::string(256 * 1024, 'q')).size(), 130U);
}

TEST(Text, LongTextsAreCutInTheMiddle) {
    // 1056 bytes still pass unchanged: two kept ends of 512 bytes plus 32 to make room for the
    // mark.
    const std::string fits(2 * 512 + 32, 'x');
    EXPECT_EQ(cut_long_text(fits), fits);
    // The input has 40 bytes, above 2 * 2 + 32 = 36, so 2 stay at each end and 36 are cut.
    EXPECT_EQ(cut_long_text("abcdefghijklmnopqrstuvwxyz0123456789ABCD", 2), "ab\u2026 [36 bytes cut] \u2026CD");
    // Two-byte characters at both cut points: none is split, and the count
    // names every byte left out.
    std::string accents;
    for (int i = 0; i < 5000; ++i) accents += "\u00e9";
    const std::string cut = cut_long_text("x" + accents + "y");
    // The input has 10002 bytes. A full 512 at either end would split a character, so each keeps 1
    // + 510 = 511, and 10002 - 1022 = 8980 are cut.
    EXPECT_EQ(cut, "x" + accents.substr(0, 510) + "\u2026 [8980 bytes cut] \u2026" + accents.substr(0, 510) + "y");
    EXPECT_TRUE(is_valid_utf8(cut));
    // The result is 1022 + 24 = 1046 bytes, below 1056, so a second cut leaves it alone.
    EXPECT_EQ(cut_long_text(cut), cut);
    EXPECT_EQ(cut_long_text(std::string(std::size_t{9} << 20, 'q')).size(), 2 * 512 + 27);
}

}  // namespace
}  // namespace vantu
