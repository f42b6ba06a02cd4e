/*
 * Checks the text parser for UUID columns, both the spellings it accepts and the reasons it gives,
 * and the range test for stored microsecond times.
 */
#include <gtest/gtest.h>

#include "vantu/db/time_column.hpp"
#include "vantu/db/uuid_column.hpp"

using namespace vantu;

TEST(UuidColumn, AcceptsFourSpellings) {
    // The strict parser supplies the reference value that the four spellings must equal.
    auto canonical = parse_uuid("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_TRUE(canonical.has_value());
    for (std::string text :
         {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
          "{123e4567-E89B-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000"}) {
        auto id = parse_uuid_any_form(text);
        ASSERT_TRUE(id.has_value()) << text << ": " << id.error();
        EXPECT_EQ(*id, *canonical) << text;
    }
}

TEST(UuidColumn, DescribesTheFault) {
    struct Case {
        std::string text, reason;
    };
    // Positions start at 1 and count characters, not bytes: é follows 36 ASCII characters and is
    // reported at 37. A bad character is reported ahead of a wrong length, as the 37-character
    // text with a leading space shows.
    for (const auto& c : std::vector<Case>{
             {"abc", "invalid length: found 3"},
             {"", "invalid length: found 0"},
             {" 123e4567-e89b-12d3-a456-426614174000", "invalid character: found ` ` at 1"},
             {"123e4567-e89b-12d3-a456-42661417400g", "invalid character: found `g` at 36"},
             {"123e4567-e89b-12d3-a456426614174000", "invalid group count: expected 5, found 4"},
             {"123e456-7e89b-12d3-a456-426614174000", "invalid group length in group 1: expected 8, found 7"},
             {"{123e4567e89b12d3a456426614174000}", "invalid group count: expected 5, found 1"},
             {"123e4567-e89b-12d3-a456-426614174000é", "invalid character: found `é` at 37"},
         }) {
        auto r = parse_uuid_any_form(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.reason) << c.text;
    }
}

TEST(TimeColumn, RangeOfStoredTimes) {
    // Negative values are times before the epoch and are valid.
    for (std::int64_t inside : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'000'123'456}})
        EXPECT_TRUE(micros_in_datetime_range(inside)) << inside;
    // The 64-bit extremes lie about 292,000 years either side of the epoch.
    for (std::int64_t outside : {INT64_MAX, INT64_MIN}) EXPECT_FALSE(micros_in_datetime_range(outside)) << outside;
}
