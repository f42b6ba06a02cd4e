#include "tokenizers/bpe_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::bpe {
namespace {

std::vector<std::string> pieces(SplitPattern pattern, std::string_view text) {
    std::vector<Piece> out;
    split_pieces(text, pattern, out);
    std::vector<std::string> texts;
    for (const auto& p : out) texts.emplace_back(text.substr(p.begin, p.end - p.begin));
    return texts;
}

using Pieces = std::vector<std::string>;

TEST(BpeTextTest, ByteTableMapsPrintableBytesToThemselvesAndTheRestAboveU0100) {
    const auto& table = byte_to_unicode_table();
    EXPECT_EQ(table['a'], U'a');
    EXPECT_EQ(table[0x20], U'\u0120');
    EXPECT_EQ(table[0x0A], U'\u010A');
    EXPECT_EQ(table[0x00], U'\u0100');
    EXPECT_EQ(table[0xAD], U'\u0143');
    EXPECT_EQ(table[0xA1], U'\u00A1');
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string level;
    append_byte_level(all, level);
    EXPECT_EQ(byte_level_to_bytes(level), all);
    // Characters outside the table are dropped.
    EXPECT_EQ(byte_level_to_bytes("a\u4E2D\u0120b"), "a b");
}

TEST(BpeTextTest, LossyUtf8ReplacesEachMaximalBadSubsequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xC3", "\uFFFD"},      // first byte of a two-byte character
        {"\xE2\x82", "\uFFFD"},  // truncated three-byte character
        {"\xE2\x82x", "\uFFFDx"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong: two replacements
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\x80\xC3\xA9", "\uFFFD\u00E9"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

// Pieces as the reference tokenizer's regular expressions give them.
TEST(BpeTextTest, SplitPatterns) {
    struct Case {
        std::string text;
        Pieces gpt2;
        Pieces single_digits;
    };
    const Case cases[] = {
        {"Hello world", {"Hello", " world"}, {"Hello", " world"}},
        {"don't", {"don", "'t"}, {"don", "'t"}},
        {"I'LL", {"I", "'", "LL"}, {"I", "'LL"}},
        {"we're 've", {"we", "'re", " '", "ve"}, {"we", "'re", " '", "ve"}},
        {"abc123", {"abc", "123"}, {"abc", "1", "2", "3"}},
        {"a  b", {"a", " ", " b"}, {"a", " ", " b"}},
        {"3.14", {"3", ".", "14"}, {"3", ".", "1", "4"}},
        {"x!!\n\ny", {"x", "!!", "\n", "\n", "y"}, {"x", "!!\n\n", "y"}},
        {"a \n \nb", {"a", " \n ", "\n", "b"}, {"a", " \n \n", "b"}},
        {"end  ", {"end", "  "}, {"end", "  "}},
        {"\tfoo !bar", {"\t", "foo", " !", "bar"}, {"\tfoo", " !", "bar"}},
        {"caf\u00E9 \u0661\u00B2", {"caf\u00E9", " \u0661\u00B2"}, {"caf\u00E9", " ", "\u0661", "\u00B2"}},
        {"user 'test'", {"user", " '", "test", "'"}, {"user", " '", "test", "'"}},
        {"v'2 x'", {"v", "'", "2", " x", "'"}, {"v", "'", "2", " x", "'"}},
        {"a\u3000\u3000b", {"a", "\u3000", "\u3000", "b"}, {"a", "\u3000", "\u3000b"}},
        // Marks are not letters.
        {"\u0634\u064E\u062F\u0651\u0629",
         {"\u0634", "\u064E", "\u062F", "\u0651", "\u0629"},
         {"\u0634", "\u064E\u062F", "\u0651\u0629"}},
        {"'\u017F", {"'", "\u017F"}, {"'\u017F"}},
        {"'", {"'"}, {"'"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(SplitPattern::Gpt2, c.text), c.gpt2) << c.text;
        EXPECT_EQ(pieces(SplitPattern::SingleDigits, c.text), c.single_digits) << c.text;
    }
    EXPECT_EQ(pieces(SplitPattern::ThreeDigits, "12345 x"), (Pieces{"123", "45", " x"}));
    EXPECT_EQ(known_split_pattern(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"),
              SplitPattern::Gpt2);
    EXPECT_EQ(known_split_pattern("x"), std::nullopt);
}

TEST(BpeTextTest, InvalidUtf8BytesStayInTheirPieces) {
    const std::string text = "ab\xFF\xFE cd";
    EXPECT_EQ(pieces(SplitPattern::Gpt2, text), (Pieces{"ab", "\xFF\xFE", " cd"}));
    EXPECT_EQ(pieces(SplitPattern::SingleDigits, text), (Pieces{"ab", "\xFF\xFE", " cd"}));
}

std::vector<std::uint32_t> merged(std::vector<std::uint32_t> ids, const MergeTable& merges) {
    merge_ids(ids, merges);
    return ids;
}

TEST(BpeTextTest, MergeLoopTakesTheLowestRankFirst) {
    using Ids = std::vector<std::uint32_t>;
    // a 1, b 2, c 3, d 4, bc 5, ab 6, abc 7, abcd 8
    MergeTable merges;
    merges.insert(2, 3, {0, 5});
    merges.insert(1, 2, {1, 6});
    merges.insert(1, 5, {2, 7});
    merges.insert(7, 4, {3, 8});
    EXPECT_EQ(merged({1, 2, 3, 4}, merges), Ids{8});
    EXPECT_EQ(merged({1, 2, 4}, merges), (Ids{6, 4}));
    EXPECT_EQ(merged({}, merges), Ids{});
    // A later insertion of a pair replaces its rank.
    merges.insert(1, 2, {9, 6});
    EXPECT_EQ(merges.find(1, 2)->rank, 9u);
    EXPECT_EQ(merges.find(2, 1), nullptr);

    // Equal candidates: the leftmost pair merges first, in short rows and in
    // long ones (which take another path).
    MergeTable aa;  // a 1, aa 2, aaaa 3
    aa.insert(1, 1, {0, 2});
    EXPECT_EQ(merged({1, 1, 1}, aa), (Ids{2, 1}));
    EXPECT_EQ(merged({1, 1, 1, 1}, aa), (Ids{2, 2}));
    aa.insert(2, 2, {1, 3});
    EXPECT_EQ(merged({1, 1, 1, 1, 1}, aa), (Ids{3, 1}));
    Ids long_row(101, 1);
    Ids want(25, 3);
    want.push_back(1);
    EXPECT_EQ(merged(long_row, aa), want);
    // Many entries: the table grows and keeps every one.
    MergeTable many;
    for (std::uint32_t i = 0; i < 5000; ++i) many.insert(i, i + 1, {i, i + 7});
    EXPECT_EQ(many.size(), 5000u);
    for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(many.find(i, i + 1)->id, i + 7);
}

}  // namespace
}  // namespace vantu::bpe
