/*
 * Checks the functions that turn a person's search text, a document and a filter into what the
 * full-text index is queried with, and the ones that turn index ranks into scores. Most tests run
 * a table of inputs through a function and compare exact strings, so a change in quoting, order or
 * numbering shows up here. Query text becomes an FtsMatch whose parts go different ways: an
 * expression for the text index, one for the short-word table, and a list of words to be checked
 * whole. HeldCheckInSql runs that last check inside SQLite; the other tests need no database.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vantu/db/connection.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/fts_fold.hpp"
#include "vantu/db/fts_query.hpp"

namespace vantu {

// It has to stand in the namespace of FtsMatch, outside the unnamed one, because GoogleTest finds
// a printer by argument-dependent lookup. Only the two expressions are printed, so values that
// differ just in their held words look the same in a failure message.
void PrintTo(const FtsMatch& m, std::ostream* os) {
    *os << "text " << m.text.value_or("(none)") << ", words " << m.words.value_or("(none)");
}

namespace {

// An input without a usable word gives an empty sanitized string but no expression at all, hence
// the optional.
struct TermCase {
    std::string input;
    std::string sanitized;
    std::optional<std::string> any_term;
};

// The two results differ in when they split. The sanitiser drops a tab or newline, so
// "alpha\tbeta" becomes one word, while the any-term expression splits at it first. A colon, comma
// or bracket inside a word turns into a space only after that split, so "x a,b" gives "x OR a b",
// with no OR between a and b.
TEST(FtsQuery, SanitiserAndAnyTermExpression) {
    const std::vector<TermCase> cases = {
        {"Hello, World!", "Hello World", "Hello OR World"},
        {"e-mail", "email", "email"},
        {"alpha\tbeta", "alphabeta", "alpha OR beta"},
        {"alpha\nbeta", "alphabeta", "alpha OR beta"},
        {"title:graph", "title graph", "title graph"},
        {"\"exact phrase\"", "exact phrase", "exact OR phrase"},
        {"A+B (lang)", "AB lang", "AB OR lang"},
        {"foo(bar)", "foo bar", "foo bar"},
        {"x a,b", "x a b", "x OR a b"},
        {"don't", "dont", "dont"},
        {"3.14 and U.S.A.", "314 and USA", "314 OR and OR USA"},
        {"naïve Café", "naïve Café", "naïve OR Café"},
        {"a\u00a0b", "a b", "a OR b"},
        {"cats AND dogs", "cats AND dogs", "cats OR AND OR dogs"},
        {"   lots   of   space   ", "lots of space", "lots OR of OR space"},
        {"!!! ...", "", std::nullopt},
        {"", "", std::nullopt},
        {"   ", "", std::nullopt},
        // Kept characters, a format character, and U+0085 as a control character.
        {"C# bob@example 50% src/main", "C# bob@example 50% src/main", "C# OR bob@example OR 50% OR src/main"},
        {"a\u200bb", "a\u200bb", "a\u200bb"},
        {"a\u0085b", "ab", "a OR b"},
        {"x\u3000y", "x y", "x OR y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_fts_terms(c.input), c.sanitized) << c.input;
        EXPECT_EQ(fts_match_expression(c.input), c.any_term) << c.input;
    }
}

// A word of the short-word table: its folded bytes in hexadecimal.
std::string word_token(std::string_view folded) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give two plain digits: "go" becomes
    // 676f and "ü" becomes c3bc.
    for (unsigned char c : folded) out += fmt::format("{:02x}", c);
    return out;
}

// A trigram index cannot find words of fewer than three characters, so those go to the word table,
// folded and in hexadecimal, and longer ones are quoted for the text index. Length counts after
// outer punctuation is trimmed: "50%" becomes the short word 50, while "c++" keeps its signs and
// counts as long. In AnyTerm mode short words are left out as soon as there is a long one, as in
// "Go cats". Repeated words keep their first spelling.
TEST(FtsQuery, MatchTextKeepsInnerPunctuationAndSendsShortWordsToTheWordTable) {
    using M = TextMatchMode;
    struct Case {
        std::string query;
        M mode;
        std::optional<std::string> text;
        std::optional<std::string> words;
    };
    const std::string go = "\"" + word_token("go") + "\"";
    const std::string ai = "\"" + word_token("ai") + "\"";
    const std::vector<Case> cases = {
        {"api-gateway", M::AllTerms, "\"api-gateway\"", std::nullopt},
        {"write-ahead c++ alice's v1.2 ci/cd", M::AllTerms, "\"write-ahead\" \"c++\" \"alice's\" \"v1.2\" \"ci/cd\"",
         std::nullopt},
        {"Hello, World!", M::AllTerms, "\"Hello\" \"World\"", std::nullopt},
        {"(lang) \"exact phrase\" graph*", M::AllTerms, "\"lang\" \"exact\" \"phrase\" \"graph\"", std::nullopt},
        {"cats AND dogs NEAR", M::AllTerms, "\"cats\" \"AND\" \"dogs\" \"NEAR\"", std::nullopt},
        {"ab\"cd", M::AllTerms, "\"ab\"\"cd\"", std::nullopt},
        {"bob@example 50% src/main", M::AllTerms, "\"bob@example\" \"src/main\"", "\"" + word_token("50") + "\""},
        {"C#", M::AllTerms, std::nullopt, "\"" + word_token("c#") + "\""},
        {"Go service, AI!", M::AllTerms, "\"service\"", go + " " + ai},
        {"GO go Go.", M::AllTerms, std::nullopt, go},
        {"hello Hello HELLO", M::AllTerms, "\"hello\"", std::nullopt},
        {"naïve Café", M::AllTerms, "\"naïve\" \"Café\"", std::nullopt},
        // Words count as one only when the index folds them alike: it keeps
        // "ß" as it is, where full case folding would make it "ss".
        {"straße STRASSE", M::AllTerms, "\"straße\" \"STRASSE\"", std::nullopt},
        {"STRASSE Straße straße strasse", M::AnyTerm, "\"STRASSE\" OR \"Straße\"", std::nullopt},
        {"ﬁle file FILE", M::AllTerms, "\"ﬁle\" \"file\"", std::nullopt},
        {"a\u00a0b\tc", M::AllTerms, std::nullopt,
         "\"" + word_token("a") + "\" \"" + word_token("b") + "\" \"" + word_token("c") + "\""},
        {"red  fox!", M::Phrase, "\"red fox\"", std::nullopt},
        {" Go! ", M::Phrase, std::nullopt, go},
        {"cats AND dogs", M::AnyTerm, "\"cats\" OR \"AND\" OR \"dogs\"", std::nullopt},
        {"Go AI", M::AnyTerm, std::nullopt, go + " OR " + ai},
        {"Go cats", M::AnyTerm, "\"cats\"", std::nullopt},
        {"*-\"", M::AllTerms, std::nullopt, std::nullopt},
        {"*-\"", M::Phrase, std::nullopt, std::nullopt},
        {" \t ", M::AnyTerm, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<FtsMatch> want;
        // With neither expression the expected result is no match object at all, not one with two
        // empty members.
        if (c.text || c.words) want = FtsMatch{c.text, c.words};
        EXPECT_EQ(fts_match_text(c.query, c.mode), want) << c.query << " mode " << int(c.mode);
    }
}

// A string of up to 32 characters is looked up whole. A longer one is cut before the first trigram
// that comes again, and at 32 characters at the latest, and its full spelling goes into held for a
// later check. So "abab…" is cut to "abab", since the fifth character would bring "aba" back,
// while the URL has no early repeat and is cut at 32.
TEST(FtsQuery, LongWordsAreLookedUpByABeginningOfDifferentTrigrams) {
    using M = TextMatchMode;
    const std::string cees(4096, 'c');
    std::string abs;
    for (int i = 0; i < 2048; ++i) abs += "ab";
    const std::string word = "supercalifragilisticexpialidocious";  // "ali" comes twice
    const std::string url = "https://example.org/river/stone/path";
    const std::string upper(40, 'C');
    // Builds an expected match without short words; the last argument is true only where one held
    // word is enough.
    auto match = [](std::optional<std::string> text, std::vector<std::string> held, bool any = false) {
        FtsMatch m;
        m.text = std::move(text);
        m.held = std::move(held);
        m.any_held = any;
        return std::optional<FtsMatch>(std::move(m));
    };
    struct Case {
        std::string query;
        M mode;
        std::optional<FtsMatch> want;
    };
    const std::vector<Case> cases = {
        {cees, M::AllTerms, match("\"ccc\"", {cees})},
        {cees + " " + upper + " " + cees, M::AllTerms, match("\"ccc\"", {cees, upper})},
        {abs, M::Phrase, match("\"abab\"", {abs})},
        {word, M::AllTerms, match("\"supercalifragilisticexpial\"", {word})},
        {url, M::AllTerms, match("\"https://example.org/river/stone/\"", {url})},
        {std::string(32, 'c'), M::AllTerms, match("\"" + std::string(32, 'c') + "\"", {})},
        // Any term: every string is checked, the one that is another's
        // beginning too.
        {cees + " " + std::string(32, 'c') + " go", M::AnyTerm,
         match("\"ccc\" OR \"" + std::string(32, 'c') + "\"", {cees, std::string(32, 'c')}, true)},
        {"red " + cees, M::Phrase, match("\"red ccc\"", {"red " + cees})},
    };
    // The message is cut to 60 bytes because some of these queries run to thousands of characters.
    for (const auto& c : cases) EXPECT_EQ(fts_match_text(c.query, c.mode), c.want) << c.query.substr(0, 60);

    // No value means that the string needs no cut. Otherwise the result is an offset in bytes,
    // though the limits are counted in characters.
    EXPECT_EQ(fts_lookup_cut(std::string(32, 'c')), std::nullopt);
    EXPECT_EQ(fts_lookup_cut("ΛΌΓΟΣ" + std::string(40, 'x')), 10u + 3u);  // five Greek letters, then "xxx"
    // Characters are counted in the text, whatever their folded length:
    // three of U+023A (2 bytes, 3 folded); the text and "\xC3\xA9\xA9"
    // units, which the tokenizer reads as one character each.
    std::string grown, odd = "x";
    for (int i = 0; i < 40; ++i) grown += "\u023A", odd += "\xC3\xA9\xA9";
    EXPECT_EQ(fts_lookup_cut(grown), 6u);
    // The "x" and three units of three bytes make two different trigrams; a fourth unit would
    // repeat the second, so the cut falls at byte 10.
    EXPECT_EQ(fts_lookup_cut(odd), 1u + 3u * 3u);
    EXPECT_EQ(fts_term_match(cees + " " + cees + " tea"), match("\"ccc\" \"tea\"", {cees}));
    EXPECT_EQ(fts_term_match("  "), std::nullopt);

    // Long words the index tells apart are looked up and checked each.
    const std::string tail = "0123456789abcdefghijklmnopqrstuv";
    // The tail has 32 different characters, so no trigram repeats and both words are cut by length
    // alone: six letters plus 26 of the tail, or seven plus 25.
    const std::string sharp = "straße" + tail, upper_ss = "STRASSE" + tail;
    EXPECT_EQ(fts_match_text(sharp + " " + upper_ss + " " + "Straße" + tail, M::AllTerms),
              match("\"straße0123456789abcdefghijklmnop\" \"STRASSE0123456789abcdefghijklmno\"", {sharp, upper_ss}));
    EXPECT_EQ(fts_term_match("straße STRASSE Straße"), match("\"straße\" \"STRASSE\"", {}));
}

// The whole-word check as the SQL function of every connection opened.
TEST(FtsQuery, HeldCheckInSql) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("vantu-fts-held-{}.db", ::getpid());
    auto conn = open_connection(path.string(), kWriterOpenFlags);
    ASSERT_TRUE(conn);
    // On POSIX systems an open file stays usable after its name is removed, so nothing is left
    // behind even if an assertion below ends the test early.
    std::filesystem::remove(path);
    struct Case {
        std::vector<std::string> words;
        // False asks for every word, though each may be in a different column; true is content
        // with one. With no words at all the check holds.
        bool any;
        std::optional<std::string> first, second;
        std::int64_t held;
    };
    const std::string unit(1, '\x1f');
    // If the word were split at its separator, the case with "a:b" and "1:c" in two columns would
    // find both halves and give 1 instead of 0.
    const std::string odd = "a:b" + unit + "1:c";  // what the words argument is made of
    const std::vector<Case> cases = {
        {{"straße"}, false, "x STRAßE y", std::nullopt, 1},
        {{"straße"}, false, std::nullopt, "STRASSE", 0},
        {{"straße", "river"}, false, "the straße", "a RIVER", 1},
        {{"straße", "river"}, false, "the straße", "a lake", 0},
        {{"lake", "river"}, true, "the straße", "a RIVER", 1},
        {{"lake", "pond"}, true, "the straße", "a RIVER", 0},
        {{odd}, false, "xx A:B" + unit + "1:C yy", std::nullopt, 1},
        {{odd}, false, "a:b", "1:c", 0},
        {{}, false, std::nullopt, std::nullopt, 1},
    };
    // Placeholder ?1 takes the encoded words, ?2 and ?3 the two texts, in the order the values are
    // bound below.
    const std::string sql = "SELECT " + fts_held_call(1, std::vector<std::string_view>{"?2", "?3"});
    for (const Case& c : cases) {
        auto row =
            sql_query_row(conn->get(), SqlStatement{sql,
                                                    {SqlValue::text(fts_held_words(c.words, c.any)),
                                                     SqlValue::text_or_null(c.first), SqlValue::text_or_null(c.second)},
                                                    std::nullopt});
        // Two things can go wrong: the query fails, or it succeeds without a row. Both must be
        // ruled out before the value is read.
        ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
        EXPECT_EQ(*(**row)[0].as_integer(), c.held) << fmt::format("{}", fmt::join(c.words, "|"));
    }
}

TEST(FtsQuery, ShortWordsOfADocument) {
    std::vector<std::string> want;
    // The order is that of the arguments and of the words in them. "v1.2" is split into v1 and 2
    // here, "c++" and "x_y" are too long to count, and "c#" appears twice because the text and the
    // tags each supply it.
    for (const char* w : {"q2", "go", "c#", "ai", "ml", "v1", "2", "ü", "ci", "c#"}) want.push_back(word_token(w));
    EXPECT_EQ(fts_short_words("Q2", "Go, C# and c++ (AI) #ml x_y v1.2 Ü", {"CI", "kubernetes", "C#"}),
              fmt::format("{}", fmt::join(want, " ")));
    EXPECT_EQ(fts_short_words(std::nullopt, "only longer words", {}), "");
}

// Numbering starts at the given number and runs on from list to list, and params follows the same
// order, so each value meets its placeholder. The clause begins with AND and has to be appended to
// an existing condition.
TEST(FtsQuery, FilterClauseNumbersPlaceholdersAcrossLists) {
    TextFilter f;
    f.kinds = {SubstrateKind::Note};
    f.namespaces = {"local", "team"};
    auto c = fts_filter_clause(f, "fts_notes_local", 3);
    EXPECT_EQ(c.clause, " AND fts_notes_local.kind IN (?3) AND fts_notes_local.namespace IN (?4, ?5)");
    EXPECT_EQ(c.params, (std::vector<std::string>{"note", "local", "team"}));

    TextFilter ids;
    // Subject ids come before kinds although they are bound in canonical lower-case form with
    // hyphens, and equal ids are not merged: each keeps its own placeholder.
    ids.subject_ids = {*parse_uuid("123E4567E89B12D3A456426614174000"),
                       *parse_uuid("123E4567E89B12D3A456426614174000")};
    ids.kinds = {SubstrateKind::Entity, SubstrateKind::Event};
    auto d = fts_filter_clause(ids, "T", 1);
    EXPECT_EQ(d.clause, " AND T.subject_id IN (?1, ?2) AND T.kind IN (?3, ?4)");
    EXPECT_EQ(d.params, (std::vector<std::string>{"123e4567-e89b-12d3-a456-426614174000",
                                                  "123e4567-e89b-12d3-a456-426614174000", "entity", "event"}));

    auto empty = fts_filter_clause(TextFilter{}, "T", 7);
    EXPECT_TRUE(empty.clause.empty());
    EXPECT_TRUE(empty.params.empty());

    // The argument is how many placeholders are wanted; the first is always ?3.
    EXPECT_EQ(numbered_placeholders(3), (std::vector<std::string>{"?3", "?4", "?5"}));
    EXPECT_TRUE(numbered_placeholders(0).empty());
}

TEST(FtsQuery, TagsColumnEncodingAndReading) {
    EXPECT_EQ(encode_tags_json({}), "[]");
    const std::vector<std::string> tags = {"a\"b\\c", "line\nfeed\ttab", std::string("\x01\x1f\x7f", 3), "ünï", ""};
    const std::string encoded = encode_tags_json(tags);
    // Control characters below 0x20 are escaped, in short form where JSON has one, while 0x7f and
    // UTF-8 text pass through as they are. The empty tag is kept.
    EXPECT_EQ(encoded, "[\"a\\\"b\\\\c\",\"line\\nfeed\\ttab\",\"\\u0001\\u001f\x7f\",\"ünï\",\"\"]");
    EXPECT_EQ(parse_tags_json(encoded), tags);

    EXPECT_EQ(parse_tags_json(" [\"x\",\"x\"]\n"), (std::vector<std::string>{"x", "x"}));
    // Reading is all or nothing: one element that is no string, or text after the array, gives no
    // tags, not even the good ones before it.
    for (const char* bad : {"", "[1]", "[\"a\", {}]", "{}", "word", "[\"a\"] x", "\"a\""}) {
        EXPECT_TRUE(parse_tags_json(bad).empty()) << bad;
    }
}

TEST(FtsQuery, RankNormalisationAndFixedPoint) {
    // Lower ranks are better. The best maps to 1.0 and the worst to 0.05, linearly between, so -3
    // lies halfway at 0.525; times 2^32 that is 2254857830 after rounding.
    auto rel = normalize_fts_ranks({-5.0, -3.0, -1.0});
    std::vector<std::int64_t> scores;
    for (double r : rel) scores.push_back(fixed_point_score(r));
    EXPECT_EQ(scores, (std::vector<std::int64_t>{4294967296, 2254857830, 214748365}));

    // Equal ranks have no spread to divide by, so each gets the full 1.0.
    EXPECT_EQ(normalize_fts_ranks({-2.0, -2.0}), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(normalize_fts_ranks({-7.5}), (std::vector<double>{1.0}));
    EXPECT_TRUE(normalize_fts_ranks({}).empty());

    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(fixed_point_score(std::nan("")), 0);
    EXPECT_EQ(fixed_point_score(1e30), max);
    // The lower limit is -max, not the smallest integer, which keeps the range symmetric.
    EXPECT_EQ(fixed_point_score(-1e30), -max);
    EXPECT_EQ(fixed_point_score(0.5 / 4294967296.0), 1);  // half rounds away from zero
    EXPECT_EQ(fixed_point_score(-0.5 / 4294967296.0), -1);
}

// The values follow ln(1 + (N - n + 0.5) / (n + 0.5)) for N documents, n of them with the term.
// For 100 and 10 that is ln(1 + 90.5 / 10.5), about 2.26. The added 1 keeps the result above zero
// even when every document has the term, as with 5 and 5.
TEST(FtsQuery, InverseDocumentFrequency) {
    EXPECT_DOUBLE_EQ(term_idf(0, 0), 0.6931471805599453);
    EXPECT_DOUBLE_EQ(term_idf(100, 10), 2.2637452596777816);
    EXPECT_DOUBLE_EQ(term_idf(5, 5), 0.0870113769896297);
}

}  // namespace
}  // namespace vantu
