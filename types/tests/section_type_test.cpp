/*
 * Checks the fixed list of section types, the two ways of reading one from text, and a word
 * counter. The strict reader takes exact names, while heading classification also takes aliases
 * and looser spellings. `parse_section_type` accepts aliases too, but answers a failure with a
 * message that quotes the input and lists the valid names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantu/types/section_type.hpp"

namespace vantu {
namespace {

// Serves both as the expected list and as the tail of the expected error message, so a renamed or
// reordered type has to be changed here once.
constexpr std::string_view kTenNames =
    "overview, core_model, boundary_conditions, formalism, operational_guidance, examples, failure_modes, "
    "expert_lens, references, other";

TEST(SectionType, NamesFollowTheFixedOrder) {
    // Stops the test on a wrong size, so that the loop below cannot index past the end of the
    // names.
    ASSERT_EQ(section_type_names().size(), kSectionTypeCount);
    for (std::size_t i = 0; i < kSectionTypeCount; ++i) {
        // The cast relies on the enumerators running from 0 without gaps, in the same order as the
        // names.
        auto t = static_cast<SectionType>(i);
        EXPECT_EQ(section_type_names()[i], as_str(t));
        EXPECT_EQ(section_type_from_name(as_str(t)), t);
        EXPECT_EQ(classify_section_heading(as_str(t)), t);
    }
    EXPECT_EQ(section_type_valid_list(), kTenNames);
    EXPECT_EQ(as_str(SectionType::OperationalGuidance), "operational_guidance");
    // The name reader knows names only, not aliases or other spellings.
    EXPECT_EQ(section_type_from_name("theorems"), std::nullopt);
    EXPECT_EQ(section_type_from_name("Overview"), std::nullopt);
}

TEST(SectionType, ClassifiesHeadings) {
    struct Case {
        std::string text;
        std::optional<SectionType> want;
    };
    // Outer white space is trimmed, and hyphen, underscore and a single space are interchangeable
    // in "see also". Inner runs are not collapsed, so two spaces or a tab fail. The Kelvin sign
    // lower-cases to 'k' in Unicode, so its rejection shows that such letters are not folded. The
    // umlaut literal is split because the 'b' after \x9c would otherwise be read as another hex
    // digit.
    const Case cases[] = {
        {"  Core Model  ", SectionType::CoreModel},
        {"WHEN-TO-USE", SectionType::BoundaryConditions},
        {"How to", SectionType::OperationalGuidance},
        {"Worked Examples", SectionType::Examples},
        {"Further reading", SectionType::References},
        {"See also", SectionType::References},
        {"see-also", SectionType::References},
        {"SEE_ALSO", SectionType::References},
        {"Trade-offs", SectionType::ExpertLens},
        {"Tradeoffs", SectionType::ExpertLens},
        {"Anti-Patterns", SectionType::FailureModes},
        {"antipatterns", SectionType::FailureModes},
        {"Theorems", SectionType::Formalism},
        {"Notes", SectionType::Other},
        {"Appendix", SectionType::Other},
        {"\xc2\xa0"
         "Intro\xe3\x80\x80",
         SectionType::Overview},  // no-break space, ideographic space
        {"see  also", std::nullopt},
        {"see\talso", std::nullopt},
        {"Overview:", std::nullopt},
        {"1. Overview", std::nullopt},
        {"FAQ", std::nullopt},
        {"overviews", std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"LIN\xe2\x84\xaaS", std::nullopt},  // Kelvin sign for the K
        {"\xc3\x9c"
         "berblick",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_section_heading(c.text), c.want) << c.text;
}

TEST(SectionType, ParseAcceptsAliasesAndNamesTheInputOnFailure) {
    EXPECT_EQ(parse_section_type("Theorems"), SectionType::Formalism);
    EXPECT_EQ(parse_section_type(" best practices "), SectionType::OperationalGuidance);

    auto bad = parse_section_type(" bogus ");
    ASSERT_FALSE(bad);
    // The message quotes the input as given, with its outer spaces, although matching ignores
    // them.
    EXPECT_EQ(bad.error(), "unknown section_type \" bogus \"; valid values: " + std::string(kTenNames));

    auto escaped = parse_section_type("a\"b\\c\td\r\n");
    ASSERT_FALSE(escaped);
    // The trailing \r\n must survive in escaped form. A prefix is enough here, since the list of
    // names is compared in full above.
    EXPECT_TRUE(escaped.error().starts_with("unknown section_type \"a\\\"b\\\\c\\td\\r\\n\"; valid values: "))
        << escaped.error();
}

TEST(SectionType, CountsWords) {
    EXPECT_EQ(count_words(""), 0u);
    EXPECT_EQ(count_words("  \t\r\n \n"), 0u);
    EXPECT_EQ(count_words("  one   two\nthree \t"), 3u);
    EXPECT_EQ(count_words("one\xc2\xa0two"), 2u);                       // no-break space
    // The leading em space opens no empty word, and the other two separators split x, y and z,
    // which gives 3.
    EXPECT_EQ(count_words("\xe2\x80\x83x\xe2\x80\xa8y\xc2\x85z"), 3u);  // em space, line separator, NEL
    // The bytes of an accented letter must not be taken for separators, or these two words would
    // count as more.
    EXPECT_EQ(count_words("caf\xc3\xa9 na\xc3\xafve"), 2u);
    EXPECT_EQ(count_words("single"), 1u);
}

}  // namespace
}  // namespace vantu
