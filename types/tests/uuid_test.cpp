/*
 * Checks that UUID texts with or without hyphens, in either letter case, read to the same 16 bytes
 * and print in one lower-case hyphenated form. It also covers the two rejection messages, the
 * fixed bits of random identifiers and the conversion to and from JSON, where a bad text must
 * surface as the JSON library's own exception type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "vantu/types/uuid.hpp"

namespace vantu {
namespace {

TEST(Uuid, AcceptedFormsParseToTheSameIdentifier) {
    auto a = parse_uuid("123E4567E89B12D3A456426614174000");
    auto b = parse_uuid("123e4567-e89b-12d3-a456-426614174000");
    auto c = parse_uuid("123E4567-E89B-12D3-A456-426614174000");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
    EXPECT_EQ(format_uuid(*a), "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(short_id(*a), "123e4567");
    // Bytes follow the order of the text: the first two hex digits are byte 0 and the last two are
    // byte 15.
    EXPECT_EQ(a->bytes[0], 0x12);
    EXPECT_EQ(a->bytes[15], 0x00);
}

TEST(Uuid, RejectedForms) {
    const std::string length = "expected UUID: 32 hex chars or 36 with hyphens";
    const std::string hex = "invalid hex character in UUID";
    // Length is checked first: 37 characters get the length text, while anything of 32 or 36 with
    // a wrong character or a misplaced hyphen gets the hex text.
    const std::pair<std::string, std::string> cases[] = {
        {"", length},
        {"123e4567-e89b-12d3-a456-426614174000 ", length},
        {"{123e4567-e89b-12d3-a456-426614174000}", length},
        {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", length},
        {"123e4567e89b-12d3-a456-4266141740000", hex},  // hyphen moved by one
        {"123e4567-e89b-12d3-a456-42661417400g", hex},
        {"123e4567e89b12d3a45642661417400z", hex},
        {"123e4567+e89b+12d3+a456+426614174000", hex},
    };
    for (const auto& [input, text] : cases) {
        auto r = parse_uuid(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().to_string(), text) << input;
    }
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid id = new_uuid_v4();
        const std::string text = format_uuid(id);
        // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit.
        EXPECT_EQ(text[14], '4');
        // Index 19 opens the fourth group; its top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(*parse_uuid(text), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, JsonForm) {
    Uuid id = *parse_uuid("123e4567e89b12d3a456426614174000");
    nlohmann::json j = id;
    EXPECT_EQ(j, "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(j.get<Uuid>(), id);
    try {
        (void)nlohmann::json("nope").get<Uuid>();
        FAIL() << "expected a JSON error";
    } catch (const nlohmann::json::exception& e) {
        // Searches for the text inside the message, since the library's exceptions put their own
        // prefix before it.
        EXPECT_NE(std::string(e.what()).find("expected UUID: 32 hex chars or 36 with hyphens"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantu
