/*
 * Pins down which namespace strings the parser accepts and the exact text of each rejection. One
 * table runs through one loop, and inputs that break several rules at once show which check comes
 * first. A second test compares error values instead of texts and shows that letter case tells
 * namespaces apart.
 */
#include <gtest/gtest.h>

#include "vantu/types/namespace.hpp"

namespace vantu {
namespace {

struct Case {
    std::string input;
    std::string error;  // empty: accepted
};

TEST(Namespace, ParseChecksInOrderWithExactTexts) {
    // 200 characters but 400 bytes in UTF-8. The table expects the length error for it, so the
    // limit of 256 counts bytes.
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "ä";
    // 256 'a' plus ':' is 257 long and gets the length text although it also ends with ':', while
    // 256 'z' pass. The NUL case gives its size, since a string built from the bare literal would
    // stop before the NUL.
    const Case cases[] = {
        {"", "namespace must not be empty"},
        {":", "namespace must not end with ':'"},
        {"a:", "namespace must not end with ':'"},
        {":a", "namespace must not contain empty path segments"},
        {"a::b", "namespace must not contain empty path segments"},
        // length wins over every other check
        {std::string(257, 'a'), "namespace exceeds 256 characters"},
        {std::string(256, 'a') + ":", "namespace exceeds 256 characters"},
        {std::string(300, '!'), "namespace exceeds 256 characters"},
        {umlauts, "namespace exceeds 256 characters"},
        // trailing check before segments; segments examined left to right
        {"a!::", "namespace must not end with ':'"},
        {"a!::b", "namespace contains invalid character '!'"},
        {"a::b!", "namespace must not contain empty path segments"},
        {"ä", "namespace contains invalid character 'ä'"},
        {"a b", "namespace contains invalid character ' '"},
        {"x'", "namespace contains invalid character '\\''"},
        {"x\\", "namespace contains invalid character '\\\\'"},
        {"x\ty", "namespace contains invalid character '\\t'"},
        {std::string("x\0", 2), "namespace contains invalid character '\\0'"},
        {"e\xcc\x81", "namespace contains invalid character '\\u{301}'"},
        {"x\x7f", "namespace contains invalid character '\\u{7f}'"},
        {"x\xff", "namespace contains invalid character '\xef\xbf\xbd'"},
        {"Team-A.west:agent_1", ""},
        {std::string(256, 'z'), ""},
        {"Local", ""},
    };
    for (const Case& c : cases) {
        auto ns = Namespace::parse(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(ns.has_value()) << c.input;
            EXPECT_EQ(ns->as_str(), c.input);
        } else {
            // Must end the test here, because reading `error()` from a result that holds a value
            // is undefined.
            ASSERT_FALSE(ns.has_value()) << c.input;
            EXPECT_EQ(ns.error().to_string(), c.error) << c.input;
        }
    }
}

TEST(Namespace, ErrorCarriesVariantAndFields) {
    // The error carries the limit, 256, not the 400 bytes that were given.
    EXPECT_EQ(Namespace::parse(std::string(400, 'a')).error(), NamespaceError::too_long(256));
    EXPECT_EQ(Namespace::parse("ab?").error(), NamespaceError::invalid_character(U'?'));
    EXPECT_NE(*Namespace::parse("local"), *Namespace::parse("Local"));
}

}  // namespace
}  // namespace vantu
