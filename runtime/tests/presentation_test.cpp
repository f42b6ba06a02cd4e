/*
 * Pins down how present_value reshapes JSON for agents: it shortens identifiers, drops empty
 * members, rounds scores and turns time stamps into ages or shorter dates, while the verbose and
 * human modes hand the input back. The agent cases go through one helper that fixes the mode and
 * the clock, so an expected age is a plain offset from kNow. Score rounding, the day count and the
 * label of a hit are checked by calling their functions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vantu/runtime/presentation.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

json agent(json v) { return present_value(std::move(v), PresentationMode::Agent, kNow); }

// The formatter takes microseconds, hence the factor of one million.
std::string stamp(std::int64_t seconds) { return format_timestamp_rfc3339(seconds * 1'000'000); }

TEST(Presentation, AgentCompactsObjects) {
    struct Case {
        const char* name;
        json input;
        json expected;
    };
    // The key decides as much as the value: a UUID is cut to eight characters under id or note_id
    // but kept whole under uuid and full_id, and a null is dropped under note_id but kept under
    // deleted_at. Emptiness is judged before compaction, so an object that loses its last member
    // stays as {}. Array elements are not dropped, though objects among them are compacted.
    const Case cases[] = {
        {"ids shrink, full_id stays", {{"id", kUuid}, {"full_id", kUuid}}, {{"id", "0f8fad5b"}, {"full_id", kUuid}}},
        {"other id keys shrink",
         {{"note_id", kUuid}, {"superseded_by", kUuid}, {"replaced_by", kUuid}, {"uuid", kUuid}},
         {{"note_id", "0f8fad5b"}, {"superseded_by", "0f8fad5b"}, {"replaced_by", "0f8fad5b"}, {"uuid", kUuid}}},
        {"a non-uuid id is kept", {{"id", "abc"}}, {{"id", "abc"}}},
        {"kept nulls", {{"note_id", nullptr}, {"deleted_at", nullptr}}, {{"deleted_at", nullptr}}},
        {"empty values drop", {{"tags", json::array()}, {"metadata", json::object()}, {"name", ""}}, json::object()},
        {"emptied objects stay", {{"outer", {{"inner", nullptr}}}}, {{"outer", json::object()}}},
        {"arrays keep every element",
         {{"items", json::array({nullptr, "", {{"x", nullptr}}, kUuid})}},
         {{"items", json::array({nullptr, "", json::object(), kUuid})}}},
        {"scores round, weight does not",
         {{"score", 1}, {"salience", 0}, {"similarity", 0.123456}, {"weight", 0.123456}, {"ok", true}},
         {{"score", 1.0}, {"salience", 0.0}, {"similarity", 0.123}, {"weight", 0.123456}, {"ok", true}}},
        {"properties keep time stamps but still compact",
         {{"properties", {{"when", stamp(kNow - 5)}, {"ref_id", kUuid}, {"empty", ""}}}},
         {{"properties", {{"when", stamp(kNow - 5)}, {"ref_id", "0f8fad5b"}}}}},
        {"a text directly under properties keeps its time stamp",
         {{"properties", stamp(kNow - 5)}},
         {{"properties", stamp(kNow - 5)}}},
    };
    for (const Case& c : cases) EXPECT_EQ(agent(c.input), c.expected) << c.name;
}

TEST(Presentation, ScoreIsAlwaysAFloat) {
    const json out = agent({{"score", 1}});
    // nlohmann::json compares 1 and 1.0 as equal, so the table test cannot tell an integer from a
    // float; the type and the dumped text can.
    EXPECT_TRUE(out["score"].is_number_float());
    EXPECT_EQ(out.dump(), R"({"score":1.0})");
}

TEST(Presentation, ScoreRounding) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        json out;
    };
    // Rounding is to three significant digits, not three decimals: 12345.678 gives 12300 and
    // -0.0004567 gives -0.000457. The largest finite double would round up to 1.80e308, which is
    // out of range, so it becomes null like the infinities and NaN.
    const Case cases[] = {
        {0.123456, 0.123},
        {12345.678, 12300.0},
        {0.99951, 1.0},
        {-0.0004567, -0.000457},
        {1.0, 1.0},
        {0.0, 0.0},
        {inf, nullptr},
        {-inf, nullptr},
        {std::nan(""), nullptr},
        {1.7976931348623157e308, nullptr},
        {5.0, 5.0},
        {-2.5e-10, -2.5e-10},
    };
    for (const Case& c : cases) {
        const json got = round_score(c.in);
        if (c.out.is_null()) {
            EXPECT_TRUE(got.is_null()) << c.in;
        } else {
            // The tolerance is relative, so it suits both 12300 and -2.5e-10; for an expected zero
            // it is zero and the match must be exact.
            EXPECT_NEAR(got.get<double>(), c.out.get<double>(), std::fabs(c.out.get<double>()) * 1e-12) << c.in;
        }
    }
    // Negative zero keeps its sign.
    EXPECT_TRUE(std::signbit(round_score(-0.0).get<double>()));
    // NaN under a score key becomes null and survives as an entry.
    EXPECT_EQ(agent({{"score", std::nan("")}}), json({{"score", nullptr}}));
}

TEST(Presentation, AgesAndDates) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Ages are floored to the largest unit that fits: 3599 seconds is 59m and 86399 seconds is
    // 23h. From 86400 seconds on, and for times in the future, the text is cut to its first 16
    // characters instead. The same cut applies when the seconds or minutes do not parse. With "+5"
    // read as 5 seconds, the time is 22:13:05, which is 15 seconds before kNow.
    const Case cases[] = {
        {stamp(kNow - 5), "5s ago"},
        {stamp(kNow), "0s ago"},
        {stamp(kNow - 3600), "1h ago"},
        {stamp(kNow - 3599), "59m ago"},
        {stamp(kNow - 86399), "23h ago"},
        {stamp(kNow - 86400), "2023-11-13T22:13"},
        {stamp(kNow + 1), "2023-11-14T22:13"},
        {"2023-11-14T22:13:15+02:00", "5s ago"},   // the suffix is ignored
        {"2023-11-14T22:13", "2023-11-14T22:13"},  // 16 characters
        {"2023-11-14T22:1x:15Z", "2023-11-14T22:1x"},
        {"2023-11-14T22:13:+5Z", "15s ago"},  // a sign is read as one
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent({{"created_at", c.input}}), json({{"created_at", c.expected}})) << c.input;
    }
    // Not time-stamp-shaped: kept as it is.
    EXPECT_EQ(agent({{"at", "2023-11-14 22:13:15"}}), json({{"at", "2023-11-14 22:13:15"}}));
    // Time stamps inside arrays of objects are rewritten too.
    EXPECT_EQ(agent({{"hits", json::array({{{"at", stamp(kNow - 120)}}})}}),
              json({{"hits", json::array({{{"at", "2m ago"}}})}}));
}

TEST(Presentation, CutsDatesAtCharactersNotBytes) {
    // Bytes 14 and 15 may hold non-ASCII characters; the cut keeps them whole.
    const std::string text = "2023-11-14T22:\xC3\xA9\xC3\xA9:00";
    // The ASCII prefix takes 14 bytes and each é takes two, so 16 characters end at byte 18; a cut
    // at byte 16 would lose the second é.
    EXPECT_EQ(agent({{"at", text}}), json({{"at", "2023-11-14T22:\xC3\xA9\xC3\xA9"}}));
}

TEST(Presentation, VerboseAndHumanReturnTheInput) {
    // Holds one member for each of several agent rules (identifier, score, null, empty text, time
    // stamp), so equality shows that none of them ran.
    const json input = {{"id", kUuid}, {"score", 0.123456}, {"n", nullptr}, {"e", ""}, {"at", stamp(kNow - 5)}};
    EXPECT_EQ(present_value(input, PresentationMode::Verbose, kNow), input);
    EXPECT_EQ(present_value(input, PresentationMode::Human, kNow), input);
    // Direct values are unchanged in every mode.
    EXPECT_EQ(agent(json(kUuid)), json(kUuid));
    EXPECT_EQ(agent(json(nullptr)), json(nullptr));
}

TEST(Presentation, DaysFromCivil) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    // Ties in with kNow: 19675 days of 86400 seconds plus 80000 seconds for 22:13:20 make
    // 1700000000.
    EXPECT_EQ(days_from_civil(2023, 11, 14), 19675);
    EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
    // Year 0 counts as a leap year, so this day lies 61 days before the first of March above: 1 +
    // 31 + 29.
    EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
}

TEST(Presentation, HitLabel) {
    Note note;
    note.id = *parse_uuid(kUuid);
    EXPECT_EQ(hit_label(note), std::string("[") + kUuid + "]");
    note.name = "   ";
    EXPECT_EQ(hit_label(note), std::string("[") + kUuid + "]");
    // Three bytes in UTF-8, none of them ASCII, so a blank test that knew only ASCII spaces would
    // take this for a real name.
    note.name = "\xE2\x80\x83";  // em space
    EXPECT_EQ(hit_label(note), std::string("[") + kUuid + "]");
    // Blankness only decides whether the name is used; a name that is used keeps its leading
    // space.
    note.name = " Plan";
    EXPECT_EQ(hit_label(note), " Plan");
}

}  // namespace
}  // namespace vantu
