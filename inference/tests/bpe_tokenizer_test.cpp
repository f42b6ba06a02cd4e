/*
 * Tests the BPE tokenizer from loading to decoding. Most cases start from a small vocabulary in
 * which each byte's id is its own value, so expected ids can be written as character literals, and
 * a short merge list adds a few longer tokens. That data goes in directly, as a tokenizer.json
 * document that a test first edits, or through files in a temporary directory. Truncation is also
 * checked through its log lines, which requires a capture object to be alive around the encode
 * call.
 */
#include "vantu/inference/bpe_tokenizer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// The byte-level text of raw bytes.
std::string level(std::string_view bytes) {
    std::string out;
    // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would
    // become negative indexes.
    for (unsigned char b : bytes) append_utf8(out, byte_to_unicode_table()[b]);
    return out;
}

// Every byte-level character at the id of its byte, then merged tokens from
// 256 on: "hello" and " world" can be built by the merges below.
TokenMap byte_vocab() {
    TokenMap vocab;
    for (int b = 0; b < 256; ++b) vocab.emplace(level(std::string(1, static_cast<char>(b))), b);
    std::uint32_t id = 256;
    // The order fixes the ids used throughout the tests: "hello" is 259, "ld" 263, " world" 264
    // and "14" 265. Append new entries at the end.
    for (const char* t : {"he", "ll", "hell", "hello", " w", "or", " wor", "ld", " world", "14"}) {
        vocab.emplace(level(t), id++);
    }
    return vocab;
}

MergeList hello_merges() {
    MergeList merges;
    // Position is rank. "hello" grows as h+e, l+l, he+ll, hell+o, and " world" is joined from "
    // wor" and "ld". A pair has to come after the pairs that build its two sides for this path to
    // hold.
    for (const auto& [l, r] : std::vector<std::pair<std::string, std::string>>{{"h", "e"},
                                                                               {"l", "l"},
                                                                               {"he", "ll"},
                                                                               {"hell", "o"},
                                                                               {" ", "w"},
                                                                               {"o", "r"},
                                                                               {" w", "or"},
                                                                               {"l", "d"},
                                                                               {" wor", "ld"},
                                                                               {"1", "4"}}) {
        merges.emplace_back(level(l), level(r));
    }
    return merges;
}

std::shared_ptr<BpeTokenizer> built(const TokenMap& vocab, const MergeList& merges = {}, const TokenMap& added = {}) {
    auto tok = BpeTokenizer::build(vocab, merges, added);
    EXPECT_TRUE(tok) << tok.error().to_string();
    return *tok;
}

// A tokenizer.json document over the byte vocabulary and the hello merges.
json bpe_document() {
    json vocab = json::object();
    for (const auto& [text, id] : byte_vocab()) vocab[text] = id;
    json merges = json::array();
    // Merges are written as two-element arrays here; tests that need the "left right" string form
    // replace the list.
    for (const auto& [l, r] : hello_merges()) merges.push_back(json::array({l, r}));
    return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

std::shared_ptr<BpeTokenizer> from_doc(const json& doc) {
    // Dumping to text first sends the document through the same parsing as a real file.
    auto tok = BpeTokenizer::from_tokenizer_json(doc.dump());
    EXPECT_TRUE(tok) << tok.error().to_string();
    return tok ? *tok : nullptr;
}

std::string doc_error(const json& doc) {
    auto tok = BpeTokenizer::from_tokenizer_json(doc.dump());
    // Success becomes "ok", so a document that loads against expectation fails the comparison with
    // a readable value.
    return tok ? std::string("ok") : tok.error().to_string();
}

// Collects log lines while alive.
struct BpeLogCapture {
    std::string lines;
    BpeLogCapture() {
        // The sink holds a pointer to this object, so it must not be copied or moved while it is
        // installed.
        set_log_sink([this](std::string_view line) { lines += line; });
    }
    // This installs an empty sink and does not bring back an earlier one, so captures must not be
    // nested; the tests close one block before opening the next.
    ~BpeLogCapture() { set_log_sink({}); }
};

TEST(BpeBuildTest, TokenizerJsonErrors) {
    // Works on a fresh document each time, so one case's broken merges do not leak into another.
    auto with_merges = [](json merges) {
        json doc = bpe_document();
        doc["model"]["merges"] = std::move(merges);
        return doc;
    };
    json no_vocab = bpe_document();
    no_vocab["model"].erase("vocab");
    json no_merges = bpe_document();
    no_merges["model"].erase("merges");
    json duplicate_id = bpe_document();
    // Id 3 already belongs to byte 0x03, which makes this entry a duplicate.
    duplicate_id["model"]["vocab"]["extra"] = 3;
    // The model type is checked first, so a document that is not even an object reports an empty
    // type. String entries need two words separated by whitespace, array entries need exactly two
    // strings, and quotes and backslashes are escaped in the messages.
    const std::pair<json, std::string> cases[] = {
        {json{{"model", {{"type", "WordPiece"}}}}, "expected BPE tokenizer.json model type, found \"WordPiece\""},
        {json{{"model", {{"type", "B\"P\\E"}}}}, "expected BPE tokenizer.json model type, found \"B\\\"P\\\\E\""},
        {json{{"model", {{"type", 5}}}}, "expected BPE tokenizer.json model type, found \"\""},
        {json::array(), "expected BPE tokenizer.json model type, found \"\""},
        {no_vocab, "tokenizer.json missing model.vocab"},
        {no_merges, "tokenizer.json missing model.merges"},
        {with_merges("a b"), "expected tokenizer.json model.merges array"},
        {with_merges(json::parse(R"(["a b", "a"])")), "invalid merge entry \"a\""},
        {with_merges(json::parse(R"(["a b", "  \t"])")), "invalid merge entry \"  \\t\""},
        {with_merges(json::parse(R"([[1, "b"]])")), "invalid merge left operand"},
        {with_merges(json::parse(R"([["a", null]])")), "invalid merge right operand"},
        {with_merges(json::parse(R"([["a"]])")), "unsupported tokenizer.json merge entry"},
        {with_merges(json::parse(R"([["a", "b", "c"]])")), "unsupported tokenizer.json merge entry"},
        {with_merges(json::parse(R"([7])")), "unsupported tokenizer.json merge entry"},
    };
    for (const auto& [doc, message] : cases) EXPECT_EQ(doc_error(doc), "Tokenizer error: " + message) << doc.dump();
    EXPECT_TRUE(doc_error(duplicate_id).starts_with("Tokenizer error: duplicate token id 3 for "));
    auto bad = BpeTokenizer::from_tokenizer_json("{\"model\": ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Tokenizer error: unexpected end of JSON input");
}

TEST(BpeBuildTest, MergeEntriesAndRanks) {
    json doc = bpe_document();
    // Ranks count list positions from 0. The first string yields the pair a, b and its third word
    // is ignored, which is why b, c has no rank below. The array form can hold a space inside an
    // operand, which the string form cannot.
    doc["model"]["merges"] = {"a b c", json::array({"a b", "c"}), "  x\ty  ", "a b"};
    auto tok = from_doc(doc);
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->merge_rank("a", "b"), 3u);  // a later duplicate takes the later rank
    EXPECT_EQ(tok->merge_rank("a b", "c"), 1u);
    EXPECT_EQ(tok->merge_rank("x", "y"), 2u);
    EXPECT_EQ(tok->merge_rank("b", "c"), std::nullopt);

    // The text format is more lenient than the JSON one: lines that start with # and blank or
    // one-word lines are skipped instead of failing, and words after the second are dropped. "#x
    // y" therefore counts as a comment, not as a merge.
    const MergeList merges = parse_merges_txt("#version: 0.2\r\n# #\r\n\r\nsolo\n  a b c  \r\nĠ t\n#x y\nq r");
    EXPECT_EQ(merges, (MergeList{{"a", "b"}, {"Ġ", "t"}, {"q", "r"}}));
}

TEST(BpeBuildTest, SpecialIdsAndUnknownToken) {
    // Names found in the vocabulary.
    TokenMap vocab{{"a", 0}, {"<|endoftext|>", 1}, {"<unk>", 2}, {"<|im_start|>", 3}};
    auto tok = built(vocab);
    // With no padding token in the vocabulary, "<|endoftext|>" serves for padding as well as for
    // the end.
    EXPECT_EQ(tok->pad_id(), 1u);
    EXPECT_EQ(tok->eos_id(), 1u);
    EXPECT_EQ(tok->unk_id(), 2u);
    // These texts become special by their names alone, without an added-token map; the ordinary
    // "a" does not.
    EXPECT_EQ(tok->special_tokens(), (TokenMap{{"<|endoftext|>", 1}, {"<unk>", 2}, {"<|im_start|>", 3}}));
    EXPECT_FALSE(tok->append_eos());

    // An added "<|pad|>" outside the vocabulary pads; added ids win over the
    // vocabulary's for the same text.
    tok = built(vocab, {}, TokenMap{{"<|pad|>", 9}, {"<|im_start|>", 7}});
    EXPECT_EQ(tok->pad_id(), 9u);
    EXPECT_EQ(tok->special_tokens().at("<|im_start|>"), 7u);
    tok = built(TokenMap{{"<pad>", 4}, {"</s>", 5}, {"<|endoftext|>", 6}});
    // Dedicated names win over "<|endoftext|>": "<pad>" for padding and "</s>" for the end.
    EXPECT_EQ(tok->pad_id(), 4u);
    EXPECT_EQ(tok->eos_id(), 5u);
    EXPECT_EQ(tok->unk_id(), std::nullopt);
    tok = built(TokenMap{{"a", 3}});
    // When no candidate exists the padding id falls back to 0, even though no token has that id
    // here. The size is the highest id plus one, so a single token with id 3 gives 4.
    EXPECT_EQ(tok->pad_id(), 0u);
    EXPECT_EQ(tok->vocab_size(), 4u);

    // model.unk_token decides, even against "<unk>" in the vocabulary.
    json doc = bpe_document();
    doc["model"]["vocab"]["<unk>"] = 300;
    EXPECT_EQ(from_doc(doc)->unk_id(), 300u);
    // A name the vocabulary lacks leaves no unknown id and does not fall back to "<unk>". A null
    // setting, further down, counts as absent and does fall back.
    doc["model"]["unk_token"] = "<missing>";
    EXPECT_EQ(from_doc(doc)->unk_id(), std::nullopt);
    doc["model"]["unk_token"] = "a";
    EXPECT_EQ(from_doc(doc)->unk_id(), 97u);
    doc["model"]["unk_token"] = nullptr;
    EXPECT_EQ(from_doc(doc)->unk_id(), 300u);
}

TEST(BpeBuildTest, PreTokenizerChoice) {
    const json split_regex = {{"type", "Split"}, {"pattern", {{"Regex", "x"}}}};
    const json split_text = {{"type", "Split"}, {"pattern", {{"String", "x"}}}};
    // What counts is a Split step with a Regex key, at the top level or inside a Sequence. Its
    // value is not interpreted: even null selects the pattern rules. A String pattern leaves the
    // class-run rules in place.
    const std::pair<json, bool> cases[] = {
        {nullptr, false},
        {split_text, false},
        {split_regex, true},
        {{{"type", "Split"}, {"pattern", {{"Regex", nullptr}}}}, true},
        {{{"type", "Sequence"}, {"pretokenizers", {{{"type", "ByteLevel"}}, split_regex}}}, true},
        {{{"type", "Sequence"}, {"pretokenizers", {split_text}}}, false},
        {{{"type", "Sequence"}, {"pretokenizers", json::array()}}, false},
        {{{"type", "ByteLevel"}}, false},
    };
    for (const auto& [pre, want] : cases) {
        json doc = bpe_document();
        if (!pre.is_null()) doc["pre_tokenizer"] = pre;
        EXPECT_EQ(from_doc(doc)->pattern_split(), want) << pre.dump();
    }
    // The two rule sets split digits differently.
    json doc = bpe_document();
    const auto runs = from_doc(doc);
    doc["pre_tokenizer"] = split_regex;
    const auto pattern = from_doc(doc);
    // Merges work inside one piece. The class runs keep "14" together, so it becomes 265; the
    // pattern rules cut it into two digits that can no longer join.
    EXPECT_EQ(runs->encode_ids("3.14"), (Ids{'3', '.', 265}));
    EXPECT_EQ(pattern->encode_ids("3.14"), (Ids{'3', '.', '1', '4'}));
}

TEST(BpeEncodeTest, MergesAndVocabularyLookups) {
    const auto tok = built(byte_vocab(), hello_merges());
    EXPECT_EQ(tok->encode_ids("hello world"), (Ids{259, 264}));
    EXPECT_EQ(tok->encode_ids("hello world"), (Ids{259, 264}));  // again, from the word cache
    // Of the merge list only l + d applies, giving 263; h and o stay as single bytes.
    EXPECT_EQ(tok->encode_ids("hold"), (Ids{'h', 'o', 263}));
    EXPECT_EQ(tok->encode_ids(""), Ids{});
    // No merge covers these two bytes, so the character gives one id per byte.
    EXPECT_EQ(tok->encode_ids("\xC3\xA9"), (Ids{0xC3, 0xA9}));

    // A merged symbol the vocabulary lacks falls back to its characters; the
    // first missing character gives the unknown id and ends the symbol.
    TokenMap small{{"a", 0}, {"<unk>", 1}, {"c", 2}};
    const MergeList merges{{"a", "b"}, {"ab", "c"}};
    // The merges build "abc", which has no id. Going back through its characters, a gives 0, b is
    // missing and gives 1, and c is not reached.
    EXPECT_EQ(built(small, merges)->encode_ids("abc"), (Ids{0, 1}));
    // Without merges the three characters are separate symbols, so the missing b ends just its own
    // and c still gets its id.
    EXPECT_EQ(built(small)->encode_ids("abc"), (Ids{0, 1, 2}));
    small.erase("<unk>");
    // With no unknown token the missing b adds nothing, yet it still ends the symbol.
    EXPECT_EQ(built(small, merges)->encode_ids("abc"), (Ids{0}));
    // No vocabulary and no added tokens: nothing at all.
    EXPECT_EQ(built({}, merges)->encode_ids("abc def"), Ids{});
}

TEST(BpeEncodeTest, SpecialTokensAreMatchedFirstLongestWins) {
    TokenMap vocab = byte_vocab();
    vocab.emplace("<|endoftext|>", 400);
    // "<|im" is a prefix of the other two, so trying it first would break them apart. It should
    // match only where the longer texts do not.
    const auto tok = built(vocab, hello_merges(), TokenMap{{"<|im", 500}, {"<|im_start|>", 501}, {"<|im_end|>", 502}});
    EXPECT_EQ(tok->encode_ids("<|im_start|>"), Ids{501});
    EXPECT_EQ(tok->encode_ids("ab<|im_end|>cd"), (Ids{'a', 'b', 502, 'c', 'd'}));
    // Text on either side of a special token is encoded separately, so "he" and "llo" cannot merge
    // into "hello" across it. The rest of "<|im|>" is ordinary text.
    EXPECT_EQ(tok->encode_ids("he<|im|>llo<|endoftext|>"), (Ids{256, 500, '|', '>', 257, 'o', 400}));
    EXPECT_EQ(tok->encode_ids("<|im_end"), (Ids{500, '_', 'e', 'n', 'd'}));
}

TEST(BpeEncodeTest, TruncationKeepsTheEndToken) {
    json doc = bpe_document();
    doc["model"]["vocab"]["</s>"] = 300;
    doc["model"]["vocab"]["<|endoftext|>"] = 301;
    // The template places "</s>" after the sequence, and that is what turns on the appended end
    // token.
    doc["post_processor"] = json::parse(R"({"type": "TemplateProcessing",
      "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}],
      "special_tokens": {"</s>": {"id": "</s>", "ids": [300]}}})");
    const auto base = from_doc(doc);
    ASSERT_TRUE(base->append_eos());
    ASSERT_EQ(base->eos_id(), 300u);
    // with_max_seq_len returns another tokenizer and leaves base at its default limit, as the next
    // checks show.
    const auto tok = base->with_max_seq_len(4);
    EXPECT_EQ(tok->max_seq_len(), 4u);
    EXPECT_EQ(base->max_seq_len(), BpeTokenizer::kDefaultMaxSeqLen);
    {
        BpeLogCapture log;
        EXPECT_EQ(tok->encode_ids(""), Ids{300});
        EXPECT_EQ(tok->encode_ids("<|endoftext|>"), (Ids{301, 300}));
        EXPECT_EQ(log.lines, "");
        EXPECT_EQ(tok->encode_ids("</s>"), (Ids{'<', '/', 's', 300}));  // not a special text here
        EXPECT_TRUE(log.lines.find("original_len=5 max_seq_len=4") != std::string::npos) << log.lines;
    }
    {
        BpeLogCapture log;
        // Three bytes and the end token make 4, which just fits, so nothing is logged. A fourth
        // byte makes 5, and the text is cut to three to leave room for the end token. The
        // empty-log check must come first because lines accumulate.
        EXPECT_EQ(tok->encode_ids("xyz"), (Ids{'x', 'y', 'z', 300}));
        EXPECT_EQ(log.lines, "");
        EXPECT_EQ(tok->encode_ids("xyzw"), (Ids{'x', 'y', 'z', 300}));
        EXPECT_TRUE(log.lines.find("truncating BPE tokenized input to preserve EOS within max_seq_len") !=
                    std::string::npos);
        EXPECT_TRUE(log.lines.find("quarvel_inference::tokenizer::bpe") != std::string::npos);
        EXPECT_TRUE(log.lines.find("original_len=5 max_seq_len=4") != std::string::npos) << log.lines;
    }
    {
        BpeLogCapture log;
        // A limit of 0 has no room even for the end token. The logged length of 4 includes it:
        // three bytes plus one.
        EXPECT_EQ(base->with_max_seq_len(0)->encode_ids("xyz"), Ids{});
        EXPECT_TRUE(log.lines.find("original_len=4 max_seq_len=0") != std::string::npos) << log.lines;
    }

    // No end token is appended here, so the limit applies to the text alone, the logged length is
    // 4 and the message differs.
    const auto plain = built(byte_vocab())->with_max_seq_len(3);
    BpeLogCapture log;
    EXPECT_EQ(plain->encode_ids("xyz"), (Ids{'x', 'y', 'z'}));
    EXPECT_EQ(log.lines, "");
    EXPECT_EQ(plain->encode_ids("xyzw"), (Ids{'x', 'y', 'z'}));
    EXPECT_TRUE(log.lines.find("truncating BPE tokenized input to max_seq_len original_len=4 max_seq_len=3") !=
                std::string::npos)
        << log.lines;
}

TEST(BpeEncodeTest, TokenizeAndBatchPadWithThePadId) {
    TokenMap vocab = byte_vocab();
    vocab.emplace("<|endoftext|>", 400);
    const auto tok = built(vocab, hello_merges())->with_max_seq_len(6);
    const TokenizedInput one = tok->tokenize("hello");
    // A single input is padded to max_seq_len, here 6. The padding id is also the end-of-text id,
    // so the mask is what tells padding from content.
    EXPECT_EQ(one.input_ids, (Ids{259, 400, 400, 400, 400, 400}));
    EXPECT_EQ(one.attention_mask, (Ids{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(one.real_length, 1u);

    const std::vector<std::string> texts{"ab", "hello world x", ""};
    const auto batch = tok->tokenize_batch(texts);
    ASSERT_EQ(batch.size(), 3u);
    // A batch is padded to its longest row, not to the limit of 6: "hello world x" gives four ids,
    // so "ab" gets two padding ids and the empty text has a mask of zeros.
    EXPECT_EQ(batch[0].input_ids, (Ids{'a', 'b', 400, 400}));
    EXPECT_EQ(batch[1].input_ids, (Ids{259, 264, 32, 'x'}));
    EXPECT_EQ(batch[2].attention_mask, (Ids{0, 0, 0, 0}));
    EXPECT_EQ(batch[0].real_length, 2u);
    EXPECT_TRUE(tok->tokenize_batch({}).empty());

    EXPECT_FALSE(tok->supports_pairs());
    const auto pair = tok->try_tokenize_pair("a", "b");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().to_string(), "Tokenizer error: tokenize_pair is not implemented for this tokenizer");
}

TEST(BpeDecodeTest, RoundTripAndBrokenBytes) {
    TokenMap vocab = byte_vocab();
    vocab.emplace("<|endoftext|>", 400);
    const auto tok = built(vocab, hello_merges(), TokenMap{{"<|im_end|>", 999}});
    for (const std::string text : {"hello world", "  caf\u00E9\n\tdon't 3.14 \U0001F600!", "<|endoftext|>x"}) {
        // The ids are turned back into bytes before UTF-8 is read, which is how characters spread
        // over several ids survive the round trip.
        EXPECT_EQ(tok->decode(tok->encode_ids(text)), text);
    }
    EXPECT_EQ(tok->decode(Ids{0xC3}), "\uFFFD");
    // Here the letter separates the two halves of a character, so each half is replaced on its
    // own.
    EXPECT_EQ(tok->decode(Ids{0xC3, 'a', 0xA9}), "\uFFFDa\uFFFD");
    // Past the table: skipped, added tokens included; gaps give nothing.
    EXPECT_EQ(tok->decode(Ids{'a', 999, 401, 'b'}), "ab");
    // The highest vocabulary id is 400, hence 401. The added token at 999 does not enlarge the
    // table.
    EXPECT_EQ(tok->vocab_size(), 401u);
    EXPECT_EQ(tok->decode(Ids{259, 264}), "hello world");
    EXPECT_EQ(tok->decode(Ids{}), "");
}

class BpeFilesTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs and different tests out of each other's
    // directories.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vantu-bpe-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Binary mode keeps the carriage returns the tests rely on.
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
};

TEST_F(BpeFilesTest, VocabJsonAndMerges) {
    const auto vocab = write("vocab.json", R"({"h": 0, "e": 1, "he": 2, "\u0120": 3, "<|endoftext|>": 4})");
    const auto merges = write("merges.txt", "#version: 0.2\nh e\n");
    auto tok = BpeTokenizer::from_vocab_json(vocab, merges);
    ASSERT_TRUE(tok) << tok.error().to_string();
    // The file supplies "he" through its one merge, and the space is found under its byte-level
    // character U+0120.
    EXPECT_EQ((*tok)->encode_ids("he <|endoftext|>"), (Ids{2, 3, 4}));
    EXPECT_EQ((*tok)->pad_id(), 4u);

    const auto missing = dir / "nope.txt";
    auto bad = BpeTokenizer::from_vocab_json(vocab, missing);
    ASSERT_FALSE(bad);
    // Only the beginning is compared, because the reason after the path comes from the system and
    // can vary.
    EXPECT_TRUE(bad.error().to_string().starts_with("Tokenizer error: failed to read " + missing.string() + ": "))
        << bad.error().to_string();
    bad = BpeTokenizer::from_vocab_json(write("bad.json", R"({"a": 1.5})"), merges);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Tokenizer error: invalid non-integer token id for a");
}

TEST_F(BpeFilesTest, VocabTxtAndMerges) {
    // Line numbers are ids; a repeated text takes its last line; carriage
    // returns at line ends go; an empty line is a token.
    const auto vocab = write("vocab.txt", "h\r\ne\r\r\nhe\n\nh\n");
    const auto merges = write("merges.txt", "h e\n");
    auto tok = BpeTokenizer::from_vocab_txt(vocab, merges);
    ASSERT_TRUE(tok) << tok.error().to_string();
    EXPECT_EQ((*tok)->vocab_size(), 5u);
    EXPECT_EQ((*tok)->encode_ids("heh"), (Ids{2, 4}));
    EXPECT_EQ((*tok)->decode(Ids{0, 1, 2, 3}), "ehe");

    auto bad = BpeTokenizer::from_vocab_txt(dir / "none.txt", merges);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("Tokenizer error: failed to read ")) << bad.error().to_string();
}

}  // namespace
}  // namespace vantu
