// Trigger times, repeat rules and action texts, judged without a database.
#include <gtest/gtest.h>

#include "vantu/pack_schedule/checks.hpp"

namespace vantu::schedule {
namespace {

// 2027-01-01T00:00:00Z
constexpr std::int64_t kNewYear2027 = 1798761600;

// Compares the parsed instant as UTC seconds plus nanoseconds, so two spellings of one moment must
// give equal values.
TEST(Rfc3339, ReadsOffsetsFractionsAndSeparators) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    // The offset is subtracted: 09:00 at +02:00 is 07:00 UTC, hence 7 * 3600, while 09:00 at
    // -00:30 is 09:30 UTC, hence 9 * 3600 + 1800. Digits after the ninth are cut, not rounded. The
    // leap second 23:59:60 stays on second 59 with a full 1'000'000'000 nanoseconds.
    const Case cases[] = {
        {"2027-01-01T00:00:00Z", kNewYear2027, 0},
        {"2027-01-01T09:00:00+02:00", kNewYear2027 + 7 * 3600, 0},
        {"2027-01-01T09:00:00-00:30", kNewYear2027 + 9 * 3600 + 1800, 0},
        {"2027-01-01T09:00:00.5Z", kNewYear2027 + 9 * 3600, 500'000'000},
        {"2027-01-01T00:00:00.1234567891z", kNewYear2027, 123'456'789},
        {"2027-01-01t00:00:00Z", kNewYear2027, 0},
        {"2027-01-01 00:00:00uTc", kNewYear2027, 0},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        {"2026-12-31T23:59:60Z", kNewYear2027 - 1, 1'000'000'000},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        // Stops the test on a failed parse, since the next line dereferences the result.
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, (UtcInstant{c.seconds, c.nanos})) << c.text;
    }
}

// The parser does not trim, so a space at either end is an error here; record_event strips the
// text beforehand. Seconds and an offset are required, and 29 February is refused in 2027, which
// is not a leap year.
TEST(Rfc3339, RefusesIncompleteAndInvalidTexts) {
    for (const char* text :
         {"2027-01-01", "2027-01-01T09:00Z", "2027-01-01T09:00:00", " 2027-01-01T09:00:00Z", "2027-01-01T09:00:00Z ",
          "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T09:00:00.Z",
          "2027-01-01T09:00:00+2:00", "2027-01-01T09:00:00+24:00", "27-01-01T09:00:00Z", "2027-01-01X09:00:00Z",
          "tomorrow", ""}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}

// With now at 07:00:00 UTC, one nanosecond later passes and the same instant written with another
// offset does not.
TEST(FutureAt, OnlyInstantsStrictlyAfterNowPass) {
    const UtcInstant now{kNewYear2027 + 7 * 3600, 0};
    EXPECT_TRUE(parse_future_at("remind", "2027-01-01T07:00:01Z", now));
    EXPECT_TRUE(parse_future_at("remind", "2027-01-01T07:00:00.000000001Z", now));
    // 09:00 at +02:00 is the current instant: not in the future.
    EXPECT_EQ(parse_future_at("remind", "2027-01-01T09:00:00+02:00", now).error().to_string(),
              "invalid input: remind.at: cannot schedule in the past (got \"2027-01-01T09:00:00+02:00\"); use a future "
              "timestamp");
    EXPECT_FALSE(parse_future_at("schedule", "2027-01-01T06:59:59.999Z", now));
    EXPECT_EQ(parse_future_at("remind", "next tuesday", now).error().to_string(),
              "invalid input: remind.at: must be an RFC 3339 timestamp (e.g. \"2027-01-01T00:00:00Z\"), got \"next "
              "tuesday\"");
}

// Fields may be split by tabs, newlines or the ideographic space U+3000, and numbers may carry one
// plus sign or leading zeros. Each field is checked by itself, so 31 February in "59 23 31 2 *"
// passes.
TEST(Repeat, AcceptsKeywordsAndPlainCronFields) {
    for (const char* expr : {"daily", "weekly", "monthly", "0 9 * * 1", "0\t9  *\n* 1", " 0 9 * * 7 ",
                             "+05 023 31 12 0", "59 23 31 2 *", "0\u30009 * * 1"}) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(parse_repeat(expr)) << expr << ": " << parse_repeat(expr).error().to_string();
    }
}

TEST(Repeat, RefusalsNameTheFirstFailingField) {
    const std::string must_be =
        ": must be \"daily\", \"weekly\", \"monthly\", or a 5-field cron expression (MIN HOUR DOM MON DOW)";
    struct Case {
        const char* expr;
        std::string message;
    };
    const Case cases[] = {
        {"Daily", "invalid repeat expression \"Daily\"" + must_be},
        {"daily ", "invalid repeat expression \"daily \"" + must_be},
        {"", "invalid repeat expression \"\"" + must_be},
        {" \t", "invalid repeat expression \" \\t\"" + must_be},
        {"0 9 * * 1 2", "invalid repeat expression \"0 9 * * 1 2\"" + must_be},
        {"0 9 * * 8", "invalid repeat expression \"0 9 * * 8\": cron day-of-week field 8 is out of range 0\u20137"},
        {"0 0 0 * *", "invalid repeat expression \"0 0 0 * *\": cron day-of-month field 0 is out of range 1\u201331"},
        {"60 24 * * *", "invalid repeat expression \"60 24 * * *\": cron minute field 60 is out of range 0\u201359"},
        {"0 +24 * * *", "invalid repeat expression \"0 +24 * * *\": cron hour field 24 is out of range 0\u201323"},
        {"0 0 * 13 *", "invalid repeat expression \"0 0 * 13 *\": cron month field 13 is out of range 1\u201312"},
        {"*/15 * * * *",
         "invalid repeat expression \"*/15 * * * *\": cron minute field \"*/15\" is not \"*\" or a non-negative "
         "integer"},
    };
    for (const auto& c : cases) {
        auto r = parse_repeat(c.expr);
        ASSERT_FALSE(r) << c.expr;
        EXPECT_EQ(r.error().to_string(), "invalid input: " + c.message);
    }
    // Ranges, lists, names, signs without digits and doubled signs are not numbers here.
    // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can hold, and it gets
    // this message instead of the out-of-range one.
    for (const char* token : {"-1", "+", "-", "1-5", "1,15", "MON", "18446744073709551616", "++1"}) {
        const std::string expr = std::string("0 0 * * ") + token;
        auto r = parse_repeat(expr);
        ASSERT_FALSE(r) << expr;
        EXPECT_NE(r.error().to_string().find("cron day-of-week field \"" + std::string(token) + "\" is not"),
                  std::string::npos)
            << r.error().to_string();
    }
}

// The check is about syntax: a verb that does not exist passes, as do batches, pipes and the JSON
// form.
TEST(Action, AnyParsedRequestPasses) {
    for (const char* action :
         {"nonexistent.verb(x=1)", "schedule.remind(content=\"hello\")",
          "[create(kind=\"concept\", name=\"a\"), get(id=\"b\")]",
          "create(kind=\"concept\", name=\"a\") | get(id=$prev.id)", R"([{"tool":"get","args":{"id":"x"}}])"}) {
        EXPECT_TRUE(validate_schedule_action(action)) << action;
    }
    // An empty batch, an unclosed call and a $prev with no step before it are refused. The
    // parser's own reason, between the fixed start and end of the message, is left open.
    for (const char* action : {"[]", "remind(", "get(id=$prev.id)"}) {
        auto r = validate_schedule_action(action);
        ASSERT_FALSE(r) << action;
        const std::string text = r.error().to_string();
        EXPECT_TRUE(text.starts_with("invalid input: schedule.action: invalid DSL (")) << text;
        EXPECT_TRUE(text.ends_with("); provide a valid verb call (e.g. \"remind(content=\\\"hello\\\")\")")) << text;
    }
}

}  // namespace
}  // namespace vantu::schedule
