/*
 * Checks the text rules on which a query and the stored text must agree in the term search. The
 * tests follow a query's path: the text is cut into lower-case tokens, stop words and short words
 * fall away, and the rest gains singular and plural forms. Fixed inputs are compared with complete
 * expected lists, so a change in any of these rules shows here before it shows as a changed score.
 */
#include <gtest/gtest.h>

#include "vantu/pack_knowledge/search_text.hpp"

namespace vantu::knowledge {
namespace {

using Tokens = std::vector<std::string>;

TEST(KnowledgeSearchText, TokenizerCutsAndLowerCases) {
    struct Case {
        std::string text;
        Tokens tokens;
    };
    // A cut falls at white space, at underscores and between a small ASCII letter and a capital.
    // So "XMLParser" stays whole, and a digit before a capital, as in "x9Y", does not cut.
    const Case cases[] = {
        {"", {}},
        {" \t\n\r ", {}},
        {"__init__", {"init"}},
        {"snake_case_Name", {"snake", "case", "name"}},
        {"camelCaseWord", {"camel", "case", "word"}},
        {"XMLParser", {"xmlparser"}},
        {"parseXMLDocument", {"parse", "xmldocument"}},
        {"API_v2Endpoint", {"api", "v2endpoint"}},
        {"The Art of War", {"the", "art", "of", "war"}},
        {"don't U.S.A. type:domain a-b/c", {"don't", "u.s.a.", "type:domain", "a-b/c"}},
        {"x9Y 9Z", {"x9y", "9z"}},
        // Unicode white space splits; a zero-width space is not white space.
        {"alpha\u00a0beta\u3000gamma\u2028delta\u0085eps", {"alpha", "beta", "gamma", "delta", "eps"}},
        {"one\u200btwo", {"one\u200btwo"}},
        // Full mapping: one capital may grow; non-ASCII letters do not cut.
        {"\u00c9COLE \u0130stanbul", {"\u00e9cole", "i\u0307stanbul"}},
        {"\u00e9Caf", {"\u00e9caf"}},
        {"fooBar\u00a0BazQux", {"foo", "bar", "baz", "qux"}},
        // Final sigma at the end of each piece, small sigma inside.
        {"\u039f\u0394\u039f\u03a3_\u039c\u0391\u03a3\u0391", {"\u03bf\u03b4\u03bf\u03c2", "\u03bc\u03b1\u03c3\u03b1"}},
        {"\u039f\u0394\u039f\u03a3 \u03a3", {"\u03bf\u03b4\u03bf\u03c2", "\u03c3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize_search_text(c.text), c.tokens) << c.text;

    // The reusable form gives the same tokens and keeps nothing between texts.
    SearchTokens reused;
    reused.assign("FirstText here");
    reused.assign("snake_case_Name");
    EXPECT_EQ(Tokens(reused.tokens().begin(), reused.tokens().end()), (Tokens{"snake", "case", "name"}));
}

TEST(KnowledgeSearchText, StopWordsAndContentTerms) {
    for (std::string_view w : {"and", "the", "its", "out", "also", "with", "were"}) EXPECT_TRUE(is_stop_word(w)) << w;
    for (std::string_view w : {"AND", "The", "a", "an", "of", "in", "is", "which", "", "andd"})
        EXPECT_FALSE(is_stop_word(w)) << w;
    // The length is given because a view made from the literal alone would end at the first zero
    // byte and be empty.
    EXPECT_FALSE(is_stop_word(std::string_view("\0\0\0\0", 4)));
    EXPECT_EQ(search_stop_words().size(), 27u);
    for (std::string_view w : search_stop_words()) EXPECT_TRUE(is_stop_word(w)) << w;

    // Words are split at white space only, so data_store counts as one, and they need three bytes:
    // below, "AI," has them thanks to its comma while "AI" does not.
    EXPECT_EQ(count_content_terms("the data_store of Things"), 2u);
    EXPECT_EQ(count_content_terms("and the but"), 0u);
    EXPECT_EQ(count_content_terms("AND THE"), 0u);
    EXPECT_EQ(count_content_terms("AI, AI"), 1u);
    EXPECT_EQ(count_content_terms(" \u3000 "), 0u);
    EXPECT_EQ(count_content_terms("\u00e9t\u00e9"), 1u);  // 5 bytes
}

TEST(KnowledgeSearchText, ExpansionAddsPluralAndSingularVariants) {
    Tokens terms{"class", "queries", "status", "tie"};
    // The list is changed in place and ends up sorted; the return value holds just the additions.
    // Endings go by rule and not by dictionary, hence "statu", and the double s spares "class".
    const Tokens added = expand_query_terms(terms);
    EXPECT_EQ(terms, (Tokens{"class", "queries", "query", "statu", "status", "tie", "ties"}));
    EXPECT_EQ(added, (Tokens{"query", "statu", "ties"}));

    Tokens same{"test", "tests"};
    EXPECT_TRUE(expand_query_terms(same).empty());
    EXPECT_EQ(same, (Tokens{"test", "tests"}));

    struct Variant {
        std::string_view term;
        std::optional<std::string> variant;
    };
    const Variant variants[] = {{"index", "indexs"},   {"query", "querys"},     {"studies", "study"},
                                {"news", "new"},       {"analysis", "analysi"}, {"bus", std::nullopt},
                                {"gas", std::nullopt}, {"ies", std::nullopt},   {"class", std::nullopt}};
    for (const auto& v : variants) EXPECT_EQ(query_term_variant(v.term), v.variant) << v.term;

    // ordered keeps first occurrences in query order, which the pairs need; the other lists are
    // sorted. "The" is a stop word, "of" is too short, and the later ART and war are repeats.
    const QueryTerms q = draw_query_terms("The Art of War ART war_Tests");
    EXPECT_EQ(q.ordered, (Tokens{"art", "war", "tests"}));
    EXPECT_EQ(q.base, (Tokens{"art", "tests", "war"}));
    EXPECT_EQ(q.expanded, (Tokens{"art", "arts", "test", "tests", "war", "wars"}));
    EXPECT_EQ(q.added, (Tokens{"arts", "test", "wars"}));
    EXPECT_TRUE(draw_query_terms("to be or AN").expanded.empty());

    const Tokens list{"draft", "deprecated"};
    EXPECT_TRUE(contains_text(list, "deprecated"));
    EXPECT_FALSE(contains_text(list, "Deprecated"));
}

}  // namespace
}  // namespace vantu::knowledge
