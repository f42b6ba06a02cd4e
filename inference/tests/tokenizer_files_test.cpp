/*
 * Covers reading tokenizer files, from the JSON text up to the pieces a tokenizer is built from.
 * The JSON reader is tested first, for its error texts and for the values it accepts; the tests
 * after it feed its parsed documents to the functions that extract vocabularies, added tokens, the
 * unknown token and the post-processor's special tokens. The last test reads real files from a
 * temporary directory. Failures come back as error values whose text is checked, often word for
 * word.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantu/inference/tokenizer_files.hpp"

namespace vantu {
namespace {

// Accepted input gives "ok", so a document that should have been refused shows up as a plain text
// mismatch.
std::string json_error(std::string_view text) {
    auto value = parse_tokenizer_json(text);
    return value ? std::string("ok") : value.error().to_string();
}

// Where a certain character was expected, the offset lies just past the byte found instead: in "[1
// 2]" the 2 is at index 3 and the error says 4. At the end of the input it is the length, 2 for
// "[1". Unexpected bytes, bad literals and trailing data are given by their own index. A leading
// zero ends the number, so "012" fails on trailing data at byte 1.
TEST(JsonReaderTest, ErrorTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[,1]", "unexpected JSON byte 0x2c at offset 1"},
        {"\xef\xbb\xbf{}", "unexpected JSON byte 0xef at offset 0"},
        {"[1 2]", "expected ',' or ']' in JSON array at offset 4"},
        {"[1", "expected ',' or ']' in JSON array at offset 2"},
        {"{\"a\" 5}", "expected ':' after JSON object key at offset 6"},
        {"{\"a\":1 \"b\"}", "expected ',' or '}' in JSON object at offset 8"},
        {"{5:1}", "expected JSON string at offset 2"},
        {"-", "invalid JSON number at offset 0"},
        {"1.", "invalid JSON fractional part at offset 2"},
        {"1e+", "invalid JSON exponent at offset 3"},
        {"tru", "invalid JSON literal at offset 0"},
        {"[nul]", "invalid JSON literal at offset 1"},
        {"  ", "unexpected end of JSON input"},
        {"1 2", "unexpected trailing JSON data at byte 2"},
        {"012", "unexpected trailing JSON data at byte 1"},
        {"[nullx]", "expected ',' or ']' in JSON array at offset 6"},
        {"\"abc", "unterminated JSON string"},
        {"\"ab\\", "unterminated JSON escape sequence"},
        {"\"\\x\"", "invalid JSON escape 0x78"},
        {"\"a\tb\"", "control byte inside JSON string"},
        {"\"\\u12zz\"", "invalid JSON unicode escape: `12zz` is not four hexadecimal digits"},
        {"\"\\u12", "truncated JSON unicode escape"},
        {"\"\\ude00\"", "invalid JSON unicode scalar"},
        {"\"\\ud83d\"", "invalid JSON surrogate pair"},
        {"\"\\ud83d\\u0041\"", "invalid JSON low surrogate"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(json_error(text), "Tokenizer error: " + std::string(message)) << text;
    }
    EXPECT_TRUE(json_error("\"\xff\"").starts_with("Tokenizer error: invalid UTF-8 in JSON string: "))
        << json_error("\"\xff\"");
    // The brackets are never closed either, but the depth limit is reached first. It bounds how
    // deep a document can nest, whatever its length.
    EXPECT_TRUE(
        json_error(std::string(100000, '[')).starts_with("Tokenizer error: JSON nesting deeper than 512 levels"));
}

// The reader is more lenient than strict JSON in one respect: a trailing comma is accepted in
// arrays and objects and adds no element, so "b" has two. The raw string passes the backslash
// escapes through untouched, and the two surrogate halves are joined into one code point.
TEST(JsonReaderTest, ReadsValues) {
    auto doc = parse_tokenizer_json(
        R"( {"b": [1, 2,], "a": {"x": true, "x": null,}, "s": "\ud83d\ude00\u00e9\n\/", "n": -1.5e2, "z": false} )");
    ASSERT_TRUE(doc) << doc.error().to_string();
    ASSERT_TRUE(doc->find("b")->as_array());
    EXPECT_EQ(doc->find("b")->as_array()->size(), 2u);
    EXPECT_TRUE(doc->find("a")->find("x")->is_null());  // the later value stands
    EXPECT_EQ(*doc->find("s")->as_string(), "\U0001F600\u00e9\n/");
    EXPECT_EQ(*doc->find("n")->as_number(), -150.0);
    EXPECT_EQ(*doc->find("z")->as_bool(), false);
    EXPECT_EQ(doc->as_object()->begin()->first, "a");  // ordered by key
    // An escaped NUL is kept as a one-byte string; it does not end the text.
    EXPECT_EQ(*parse_tokenizer_json("\"\\u0000\"")->as_string(), std::string(1, '\0'));
    // A number too large for a double becomes infinity and is not an error.
    EXPECT_EQ(*parse_tokenizer_json("1e400")->as_number(), HUGE_VAL);
}

TEST(TokenizerReadersTest, TokenIdsAndVocabulary) {
    EXPECT_EQ(json_token_id(*parse_tokenizer_json("1e3")), 1000u);
    // An id must be a whole, non-negative JSON number that fits 32 bits; 4294967296 is the first
    // value past that range. Notation does not matter, so 1e3 passes as 1000.
    for (std::string_view bad : {"2.5", "-1", "\"5\"", "4294967296"}) {
        EXPECT_EQ(json_token_id(*parse_tokenizer_json(bad)), std::nullopt) << bad;
    }
    // Both values are invalid. Object members are kept in key order, so the error names a although
    // b comes first in the text.
    auto bad = parse_vocab_object(*parse_tokenizer_json(R"({"b": 1.5, "a": -1})"));
    EXPECT_EQ(bad.error().to_string(), "Tokenizer error: invalid non-integer token id for a");
    EXPECT_EQ(parse_vocab_object(*parse_tokenizer_json("[]")).error().to_string(),
              "Tokenizer error: expected JSON object for vocabulary");

    auto map = parse_vocab_object(*parse_tokenizer_json(R"({"x": 0, "z": 3})"));
    ASSERT_TRUE(map);
    // The table reaches up to the highest id, and ids without a token are left as empty strings.
    // Even an empty map yields one empty slot.
    EXPECT_EQ(*build_id_table(*map), (IdTable{"x", "", "", "z"}));
    EXPECT_EQ(*build_id_table({}), IdTable{""});
    auto dup = build_id_table(TokenMap{{"p", 2}, {"q", 2}});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().to_string().starts_with("Tokenizer error: duplicate token id 2 for "))
        << dup.error().to_string();
    // This id fits in 32 bits, but a table that long is refused because its size follows the
    // highest id and not the number of tokens.
    EXPECT_FALSE(build_id_table(TokenMap{{"far", 4000000000u}}));

    // The order of the candidates decides, not the ids: y is unknown, so z gives 3 before x is
    // tried.
    EXPECT_EQ(first_known_token_id(*map, {"y", "z", "x"}), 3u);
    EXPECT_EQ(first_known_token_id(*map, {"y"}), std::nullopt);
}

// Entries that lack an id, have content that is not a string or are not objects are skipped
// without an error. For repeated content the later id stands, so [X] gets 6.
TEST(TokenizerReadersTest, AddedTokensAndUnknownToken) {
    auto root = parse_tokenizer_json(R"({"added_tokens": [
      {"content": "[X]", "id": 5}, {"content": "[X]", "id": 6}, {"content": "[Y]"}, {"content": 3, "id": 1}, 7],
      "model": {"unk_token": "[UNK]"}})");
    ASSERT_TRUE(root);
    EXPECT_EQ(parse_added_tokens(*root), (TokenMap{{"[X]", 6}}));
    EXPECT_TRUE(parse_added_tokens(JsonValue(true)).empty());
    ASSERT_NE(lookup_unk_token(*root), nullptr);
    EXPECT_EQ(*lookup_unk_token(*root)->as_string(), "[UNK]");
    EXPECT_EQ(lookup_unk_token(*parse_tokenizer_json(R"({"model": 1})")), nullptr);
}

// The result pairs a flag and an id for a special token before the text with a flag and an id for
// one after it.
TEST(TokenizerReadersTest, PostProcessorTemplates) {
    auto plain = parse_tokenizer_json(R"({"post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "[CLS]"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "[SEP]"}}],
      "special_tokens": {"[CLS]": {"ids": [101]}, "[SEP]": {"ids": [102]}}}})");
    EXPECT_EQ(parse_post_processor(*plain), (PostProcessorSpecials{true, 101u, true, 102u}));

    // Inside a Sequence the template is found past processors of other types. Its token after the
    // text has an empty id list, so the flag is set while the id stays absent.
    auto sequence = parse_tokenizer_json(R"({"post_processor": {"type": "Sequence", "processors": [
      {"type": "ByteLevel"},
      {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "<e>"}}],
       "special_tokens": {"<e>": {"ids": []}}}]}})");
    EXPECT_EQ(parse_post_processor(*sequence), (PostProcessorSpecials{false, std::nullopt, true, std::nullopt}));

    auto other = parse_tokenizer_json(R"({"post_processor": {"type": "BertProcessing"}})");
    EXPECT_EQ(parse_post_processor(*other), PostProcessorSpecials{});
}

TEST(TokenizerReadersTest, ReadTextFile) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("vantu-tok-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, destroyed at the end of the statement, so the file is written out
    // and closed before it is read below.
    std::ofstream(dir / "ok.txt") << "héllo";
    std::ofstream(dir / "bad.txt") << "\xff\xfe";
    EXPECT_EQ(*read_text_file(dir / "ok.txt"), "héllo");
    EXPECT_EQ(read_text_file(dir / "bad.txt").error().to_string(),
              "Tokenizer error: failed to read " + (dir / "bad.txt").string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(dir / "none.txt").error().to_string(),
              "Tokenizer error: failed to read " + (dir / "none.txt").string() + ": No such file or directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantu
