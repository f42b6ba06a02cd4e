/*
 * Checks the text steps beneath the BPE tokenizer: the reversible mapping of bytes to printable
 * characters, lossy UTF-8 repair, two ways to cut text into pieces, and the merge loop that joins
 * symbols within a word. The splitters and the merge loop report byte offsets into their input, so
 * small helpers turn those offsets back into strings to compare. The cases are tables of input and
 * expected output, and the two splitters share many inputs so that their differences show.
 */
#include "tokenizers/bpe_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::bpe {
namespace {

using Split = void (*)(std::string_view, std::vector<Piece>&);

// Pieces carry begin and end offsets into text, so cutting them out again also shows bytes that a
// splitter lost or counted twice.
std::vector<std::string> split_pieces(Split split, std::string_view text) {
    std::vector<Piece> out;
    split(text, out);
    std::vector<std::string> texts;
    for (const auto& p : out) texts.emplace_back(text.substr(p.begin, p.end - p.begin));
    return texts;
}

using Pieces = std::vector<std::string>;

TEST(BpeTextTest, ByteTableMapsPrintableBytesToThemselvesAndTheRestAboveU0100) {
    const auto& table = byte_to_unicode_table();
    EXPECT_EQ(table['a'], U'a');
    // Bytes without a printable form take code points from U+0100 upwards in byte order. Space is
    // the 33rd of them, hence U+0120. Before 0xAD come 0x00 to 0x20 and 0x7F to 0xA0, 33 + 34 = 67
    // bytes, hence U+0143.
    EXPECT_EQ(table[0x20], U'\u0120');
    EXPECT_EQ(table[0x0A], U'\u010A');
    EXPECT_EQ(table[0x00], U'\u0100');
    EXPECT_EQ(table[0xAD], U'\u0143');
    EXPECT_EQ(table[0xA1], U'\u00A1');
    std::string all;
    // A round trip over the 256 byte values shows that no two share a character.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string level;
    append_byte_level(all, level);
    EXPECT_EQ(byte_level_to_bytes(level), all);
    // Characters outside the table are dropped.
    EXPECT_EQ(byte_level_to_bytes("a\u4E2D\u0120b"), "a b");
}

// A cut-off but valid beginning counts as one error, so E2 82 gives one replacement. A byte that
// cannot continue the sequence starts a new error: after ED, A0 would form a surrogate, so the
// three bytes give three.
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

// Digits stand alone here, a run of spaces leaves its last one to the following word, and
// punctuation takes the line breaks after it. In " 've" the space claims the apostrophe first, so
// no contraction is found.
TEST(BpeTextTest, PatternRules) {
    const std::pair<std::string, Pieces> cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"don't", {"don", "'t"}},
        {"I'LL", {"I", "'LL"}},
        {"we're 've", {"we", "'re", " '", "ve"}},
        {"abc123", {"abc", "1", "2", "3"}},
        {"a  b", {"a", " ", " b"}},
        {"3.14", {"3", ".", "1", "4"}},
        {"x!!\n\ny", {"x", "!!\n\n", "y"}},
        {"a \n \nb", {"a", " \n", " \n", "b"}},
        {"end  ", {"end", "  "}},
        {"\tfoo !bar", {"\tfoo", " !", "bar"}},
        {"caf\u00E9 \u0661\u00B2", {"caf\u00E9", " ", "\u0661", "\u00B2"}},
        {"'", {"'"}},
        {"", {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(split_pieces(split_by_pattern, in), want) << in;
}

// Unlike the pattern rules, digits stay together, and a newline or U+3000 can lead the next piece
// just as a space does. An apostrophe joins the letters or digits after it, and one with nothing
// after it stands alone.
TEST(BpeTextTest, ClassRunRules) {
    const std::pair<std::string, Pieces> cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"don't", {"don", "'t"}},
        {"it's 'quoted'", {"it", "'s", " 'quoted", "'"}},
        {"x  y", {"x", " ", " y"}},
        {"3.14", {"3", ".", "14"}},
        {"a\nb", {"a", "\nb"}},
        {"v'2 x'", {"v", "'2", " x", "'"}},
        {"abc123!?", {"abc", "123", "!?"}},
        {"  ", {"  "}},
        {"a\u3000\u3000b", {"a", "\u3000", "\u3000b"}},
        {"", {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(split_pieces(split_by_class_runs, in), want) << in;
}

TEST(BpeTextTest, InvalidUtf8BytesStayInTheirPieces) {
    // FF and FE cannot occur in valid UTF-8. Both splitters keep them as one run with the original
    // bytes, so offsets still fit the input.
    const std::string text = "ab\xFF\xFE cd";
    EXPECT_EQ(split_pieces(split_by_pattern, text), (Pieces{"ab", "\xFF\xFE", " cd"}));
    EXPECT_EQ(split_pieces(split_by_class_runs, text), (Pieces{"ab", "\xFF\xFE", " cd"}));
}

std::vector<std::string> merged(std::string_view word, const MergeTable& merges) {
    std::vector<Symbol> out;
    merge_word(word, merges, out);
    std::vector<std::string> texts;
    for (const auto& s : out) texts.emplace_back(word.substr(s.begin, s.end - s.begin));
    return texts;
}

TEST(BpeTextTest, MergeLoopTakesTheLowestRankFirst) {
    MergeTable merges;
    merges["b"]["c"] = 0;
    merges["a"]["b"] = 1;
    merges["a"]["bc"] = 2;
    merges["abc"]["d"] = 3;
    // Rank 0 joins b and c although a and b come first in the text; then a + bc and abc + d
    // follow. Without the c, "abd" can use just the a + b rule.
    EXPECT_EQ(merged("abcd", merges), (Pieces{"abcd"}));
    EXPECT_EQ(merged("abd", merges), (Pieces{"ab", "d"}));
    // Equal candidates: the leftmost pair merges first.
    MergeTable aa;
    aa["a"]["a"] = 0;
    EXPECT_EQ(merged("aaa", aa), (Pieces{"aa", "a"}));
    EXPECT_EQ(merged("aaaa", aa), (Pieces{"aa", "aa"}));
    aa["aa"]["aa"] = 1;
    EXPECT_EQ(merged("aaaaa", aa), (Pieces{"aaaa", "a"}));
    // Byte-level characters of two UTF-8 bytes are single symbols.
    MergeTable sp;
    sp["\u0120"]["h"] = 0;
    // U+0120 takes two bytes in UTF-8; a loop that started from single bytes would not find this
    // pair.
    EXPECT_EQ(merged("\u0120hi", sp), (Pieces{"\u0120h", "i"}));
    EXPECT_EQ(merged("", sp), (Pieces{}));
}

}  // namespace
}  // namespace vantu::bpe
