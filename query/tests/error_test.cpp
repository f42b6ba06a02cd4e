/*
 * Checks the text that to_string gives for each kind of query error: a prefix naming the kind,
 * then the message.
 */
#include <gtest/gtest.h>

#include "vantu/query/error.hpp"

namespace vantu {
namespace {

// A parse error also puts its position into the text; the other kinds shown have none.
TEST(QueryErrorTest, DisplayTexts) {
    const struct {
        QueryError error;
        const char* text;
    } cases[] = {
        {QueryError::parse(27, "unexpected trailing input: 'extra'"),
         "parse error at position 27: unexpected trailing input: 'extra'"},
        {QueryError::compile("empty pattern"), "compile error: empty pattern"},
        {QueryError::validation("x"), "validation error: x"},
        {QueryError::unsupported("y"), "unsupported feature: y"},
        {QueryError::invalid_input("z"), "invalid input: z"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace vantu
