/*
 * Exercises the WordPiece tokenizer from raw text to padded model input, mostly against one small
 * vocabulary whose ids follow from line order. The helpers build a tokenizer, look up ids by token
 * text and call the internal steps separately: normalizing, splitting into pieces, then framing
 * with [CLS] and [SEP]. Later tests go through the public methods for single texts, pairs and
 * batches, and through the two loaders, vocab.txt and tokenizer.json. Expected ids are written as
 * numbers only for special tokens, padding or small inline vocabularies; the rest are looked up,
 * so most checks survive a change in line order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizers/subword_internal.hpp"
#include "vantu/inference/subword.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

// ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, [MASK] 4, then the words below.
constexpr std::string_view kVocab =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n"
    "hello\n,\nworld\n!\nplay\n##ing\n##s\na\n##c\nb\n[\nsep\n]\n##\n\nPlay\nx y\n"
    "stras\n##se\nistanbul\norsted\nかっこう\n東\n京\n";

// Adding or removing a line in the default vocabulary shifts the ids after it and changes the
// total of 29 that LongestMatchPieces expects.
WordPieceTokenizer make(std::string_view vocab = kVocab) {
    auto t = parse_vocab_txt(vocab);
    EXPECT_TRUE(t) << t.error().to_string();
    return std::move(*t);
}

// Scans the id table from the front, so the position of the entry is the id. A token that is
// absent records a failure without stopping the test, and the 0 returned is then only a
// placeholder, the same number as [PAD].
std::uint32_t id_of(const WordPieceTokenizer& t, std::string_view token) {
    const auto& table = t.id_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == token) return static_cast<std::uint32_t>(i);
    }
    ADD_FAILURE() << "no token " << token;
    return 0;
}

// Gives the bare pieces, with no [CLS] or [SEP] and no length limit passed in. Each call starts
// with fresh scratch space, so no result depends on an earlier text.
TokenIds pieces(const WordPieceTokenizer& t, std::string_view text) {
    WordPieceScratch scratch;
    TokenIds ids;
    wordpiece_split(t, text, scratch, ids);
    return ids;
}

// Unlike pieces, this adds the frame and applies the tokenizer's length limit, but it does not
// pad: an empty text gives just {2, 3}.
TokenIds encode(const WordPieceTokenizer& t, std::string_view text) {
    WordPieceScratch scratch;
    TokenIds ids;
    wordpiece_encode(t, text, scratch, ids);
    return ids;
}

std::string normalized(std::string_view text) {
    std::string out;
    wordpiece_normalize(text, WordPieceNormalizer{}, out);
    return out;
}

// Accents go because a letter is decomposed and its combining marks are dropped. Letters with no
// decomposition, such as ø, ł, đ and ß, therefore keep their form and are only lowercased. The
// same rule turns が into か, and splits a Hangul syllable into its jamo, which are not marks and
// stay.
TEST(WordPieceNormalizeTest, StripsAccentsByDecompositionAndSplitsAtPunctuation) {
    // Punctuation and each CJK ideograph get a space on both sides, hence the two spaces inside "
    // 東  京 ". ASCII symbols such as $ count as punctuation, while €, ´ and ° do not. Tabs and
    // Unicode spaces become plain spaces; other control and format characters and U+FFFD vanish
    // without leaving a gap, so their neighbours join up.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Héllo, WORLD!", "hello ,  world ! "},
        {"Straße", "straße"},
        {"İstanbul", "istanbul"},
        {"Ørsted ł æ đ ı", "ørsted ł æ đ ı"},
        {"ÉCOLE", "ecole"},
        {"ά й ǜ ḁ ð þ", "α и u a ð þ"},
        {"がっこう ぱ ヴ", "かっこう は ウ"},
        {"한", "\u1112\u1161\u11AB"},
        {"東京", " 東  京 "},
        {"a😀b", "a😀b"},
        {"a\u200Bb\u00ADc\uFFFDd\u0085e", "abcde"},
        {"e\u0301\u0007x\tY\u00A0z\u3000", "ex y z "},
        {"1½Ⅻ€$", "1½ⅻ€ $ "},
        {"a—b it´s 45°C", "a — b it´s 45°c"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalized(text), expected) << text;
}

// Splitting is greedy from the left: the longest entry that fits is taken, and the rest of the
// word is looked up with a ## prefix. "playing" gives play and ##ing.
TEST(WordPieceTest, LongestMatchPieces) {
    auto t = make();
    // Turns token texts into the ids expected from t, so the cases below read as pieces instead of
    // numbers.
    auto ids = [&](std::initializer_list<std::string_view> tokens) {
        TokenIds out;
        for (auto token : tokens) out.push_back(id_of(t, token));
        return out;
    };
    EXPECT_EQ(pieces(t, "playing plays"), ids({"play", "##ing", "play", "##s"}));
    // A word the vocabulary cannot cover is one [UNK], and so is a word of
    // more than 100 characters.
    EXPECT_EQ(pieces(t, "aβc βc a"), ids({"[UNK]", "[UNK]", "a"}));
    // "play" has 4 characters and 32 times "ing" adds 96, exactly the 100 that are still allowed.
    // The extra "s" makes 101, so that word becomes [UNK] although ##s is in the vocabulary and
    // could cover it.
    std::string hundred = "play";
    for (int i = 0; i < 32; ++i) hundred += "ing";
    EXPECT_EQ(pieces(t, hundred + " " + hundred + "s"), [&] {
        TokenIds out{id_of(t, "play")};
        out.insert(out.end(), 32, id_of(t, "##ing"));
        out.push_back(id_of(t, "[UNK]"));
        return out;
    }());
    EXPECT_EQ(pieces(t, "Héllo, WORLD!"), ids({"hello", ",", "world", "!"}));
    EXPECT_EQ(pieces(t, "İstanbul Orsted"), ids({"istanbul", "orsted"}));
    EXPECT_EQ(pieces(t, "がっこう東京"), ids({"かっこう", "東", "京"}));
    // Upper-case or spaced entries are never produced; "##" and "" never match.
    EXPECT_EQ(pieces(t, "Play x y"), ids({"play", "[UNK]", "[UNK]"}));
    // "ab" starts with a, but ##b is not an entry, so the whole word falls back to [UNK]. Each #
    // is punctuation and a word of its own, which makes three unknowns in all.
    EXPECT_EQ(pieces(t, "ab##"), ids({"[UNK]", "[UNK]", "[UNK]"}));
    // The count covers every line, including the blank one, "##" and the entries that no text can
    // produce.
    EXPECT_EQ(t.vocab_size(), 29u);
}

// The frame counts toward the limit. Ten words and two special tokens make 12; with a limit of 4
// there is room for two words between [CLS] and [SEP].
TEST(WordPieceTest, FrameAndTruncation) {
    auto t = make();
    EXPECT_EQ(encode(t, ""), (TokenIds{2, 3}));
    EXPECT_EQ(encode(t, " \t\n "), (TokenIds{2, 3}));
    // tokenize pads to the default limit of 512, while real_length keeps the unpadded count:
    // [CLS], hello and [SEP].
    auto full = t.tokenize("hello");
    EXPECT_EQ(full.input_ids.size(), 512u);
    EXPECT_EQ(full.real_length, 3u);
    EXPECT_EQ(full.input_ids[3], 0u);

    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto four = t.with_max_seq_len(4);
    const std::string ten = "a b a b a b a b a b";
    EXPECT_EQ(encode(four, ten), (TokenIds{2, id_of(t, "a"), id_of(t, "b"), 3}));
    // The sink holds a reference to lines, so it is cleared before the ASSERT below, which may
    // leave the test early and destroy the vector.
    set_log_sink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("truncating tokenized input to max_seq_len"), std::string::npos);
    EXPECT_NE(lines[0].find("original_len=12"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("max_seq_len=4"), std::string::npos) << lines[0];

    // When the limit leaves no room for the whole frame, [SEP] is the token that survives at 1,
    // and nothing at all is produced at 0.
    EXPECT_EQ(encode(t.with_max_seq_len(1), ten), (TokenIds{3}));
    EXPECT_EQ(encode(t.with_max_seq_len(0), ten), TokenIds{});
    EXPECT_EQ(t.with_max_seq_len(0).tokenize(ten).input_ids.size(), 0u);
}

// Added tokens are cut out of the raw text before normalization; only the stretches between them
// are normalized and split.
TEST(WordPieceTest, AddedTokensMatchRawText) {
    auto json = wordpiece_from_tokenizer_json(R"({
    "added_tokens": [{"id": 3, "content": "[SEP]"}, {"id": 11, "content": "ab"}, {"id": 12, "content": "abc"},
                     {"id": 7, "content": ""}],
    "normalizer": {"type": "BertNormalizer", "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "model": {"type": "WordPiece", "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4,
                                             "a": 5, "b": 8, "d": 9, "##d": 10}}})");
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(encode(*json, "a[SEP]b"), (TokenIds{2, 5, 3, 8, 3}));
    // At the same position the longer added token wins, so "abc" (12) is taken over "ab" (11). The
    // "d" after it starts a new word and matches entry 9, not the continuation ##d. The added
    // token with empty content never shows up in the output.
    EXPECT_EQ(encode(*json, "abcd"), (TokenIds{2, 12, 9, 3}));
    EXPECT_EQ(encode(*json, "AB"), (TokenIds{2, 1, 3}));  // added tokens are case-sensitive
    EXPECT_EQ(encode(*json, "é[SEP]"), (TokenIds{2, 1, 3, 3}));

    // A vocab.txt matches its own special tokens in the text.
    auto txt = make();
    // Only the exact spelling [SEP] is special. The lower-case form goes through the punctuation
    // split and comes out as three ordinary tokens.
    EXPECT_EQ(encode(txt, "a[SEP]b [sep]"), (TokenIds{2, id_of(txt, "a"), 3, id_of(txt, "b"), id_of(txt, "["),
                                                      id_of(txt, "sep"), id_of(txt, "]"), 3}));

    // Without a normalizer the text is taken as it is; without a
    // pre-tokenizer each stretch between added tokens is one word.
    auto raw = wordpiece_from_tokenizer_json(R"({
    "model": {"type": "WordPiece", "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4,
                                             "A": 5, "##b": 6, "## ": 7}}})");
    ASSERT_TRUE(raw) << raw.error().to_string();
    EXPECT_EQ(encode(*raw, "Ab"), (TokenIds{2, 5, 6, 3}));
    EXPECT_EQ(encode(*raw, "ab"), (TokenIds{2, 1, 3}));

    // Normalizers and pre-tokenizers of other kinds are refused.
    for (const char* doc : {
             R"({"normalizer": {"type": "NFC"}, "model": {"type": "WordPiece", "vocab": {}}})",
             R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"type": "WordPiece", "vocab": {}}})",
         }) {
        // Both documents also have an empty vocabulary, yet the error has to name the unsupported
        // kind.
        auto refused = wordpiece_from_tokenizer_json(doc);
        ASSERT_FALSE(refused) << doc;
        EXPECT_TRUE(refused.error().to_string().starts_with("Tokenizer error: unsupported WordPiece")) << doc;
    }
}

// An id is the line's index, with LF and CRLF files giving the same table. All trailing carriage
// returns are stripped, so "x\r\r" reads as x in both forms.
TEST(WordPieceTest, VocabTxtLines) {
    const std::string lf = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nx\r\r\ny\nz\nw\ny\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto a = make(lf);
    auto b = make(crlf);
    EXPECT_EQ(a.id_table(), b.id_table());
    EXPECT_EQ(a.id_table()[5], "x");
    // For a repeated token the last line stands. The slot of the earlier one stays as an empty
    // string so that z and w keep ids 7 and 8, and the total of 10 still counts it.
    EXPECT_EQ(a.id_table()[6], "");  // y moved to its last line
    EXPECT_EQ(a.id_table()[9], "y");
    EXPECT_EQ(a.vocab_size(), 10u);
}

// Checks the exact wording, including the "Tokenizer error: " prefix. A vocabulary lacking several
// special tokens names just one: with both [CLS] and [MASK] absent, [CLS] is reported.
TEST(WordPieceTest, ConstructionErrors) {
    const std::pair<std::string_view, std::string_view> vocab_cases[] = {
        {"[PAD]\n[UNK]\n[CLS]\n[SEP]\n", "missing [MASK] token"},
        {"[PAD]\n[UNK]\n[SEP]\n", "missing [CLS] token"},
        {"", "missing [CLS] token"},
    };
    for (const auto& [vocab, message] : vocab_cases) {
        auto t = parse_vocab_txt(vocab);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().to_string(), "Tokenizer error: " + std::string(message));
    }
    // These are compared as prefixes. A model type that is not a string leaves the name after
    // "found" empty, and the duplicate-id case does not pin down which of the two tokens is named.
    const std::pair<std::string_view, std::string_view> json_cases[] = {
        {R"({"model": {"type": "BPE", "vocab": {}}})", "expected WordPiece tokenizer.json model type, found BPE"},
        {R"({"model": {"type": 3}})", "expected WordPiece tokenizer.json model type, found "},
        {R"({"model": {"type": "WordPiece"}})", "tokenizer.json missing model.vocab"},
        {R"({"model": {"type": "WordPiece", "vocab": {"a": 1.5}}})", "invalid non-integer token id for a"},
        {R"({"model": {"type": "WordPiece", "vocab": {"a": 1, "b": 1}}})", "duplicate token id 1 for "},
        {"{", "expected JSON string at offset 1"},
    };
    for (const auto& [doc, message] : json_cases) {
        auto t = wordpiece_from_tokenizer_json(doc);
        ASSERT_FALSE(t) << doc;
        EXPECT_TRUE(t.error().to_string().starts_with("Tokenizer error: " + std::string(message)))
            << t.error().to_string();
    }
    auto missing = wordpiece_from_vocab_txt("/nonexistent/vocab.txt");
    EXPECT_EQ(missing.error().to_string(),
              "Tokenizer error: failed to read /nonexistent/vocab.txt: No such file or directory");
}

// A pair is laid out as [CLS] first [SEP] second [SEP]. Type 0 runs through the first [SEP] and
// type 1 covers the second text and its [SEP]; padding goes back to 0.
TEST(WordPieceTest, Pairs) {
    auto t = make();
    const std::uint32_t a = id_of(t, "a");
    const std::uint32_t b = id_of(t, "b");
    auto repeat = [](std::string_view word, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) (s += word) += ' ';
        return s;
    };

    // Three special tokens leave 509 places of the 512. The first text is served first and fills
    // them all, so nothing of the second remains and the two [SEP] stand side by side.
    auto long_first = t.tokenize_pair(repeat("a", 600), repeat("b", 10));
    ASSERT_EQ(long_first.input_ids.size(), 512u);
    EXPECT_EQ(long_first.real_length, 512u);
    EXPECT_EQ(long_first.input_ids[0], 2u);
    EXPECT_EQ(long_first.input_ids[509], a);
    EXPECT_EQ(long_first.input_ids[510], 3u);
    EXPECT_EQ(long_first.input_ids[511], 3u);
    TokenIds types(512, 0);
    types[511] = 1;
    EXPECT_EQ(long_first.token_type_ids, types);

    // Here 300 places go to the first text and the remaining 209 to the second, at positions 302
    // to 510.
    auto split = t.tokenize_pair(repeat("a", 300), repeat("b", 400));
    EXPECT_EQ(split.real_length, 512u);
    EXPECT_EQ(split.input_ids[301], 3u);
    EXPECT_EQ(split.input_ids[302], b);
    EXPECT_EQ(split.input_ids[510], b);
    EXPECT_EQ(split.token_type_ids[301], 0u);
    EXPECT_EQ(split.token_type_ids[302], 1u);

    auto short_pair = t.tokenize_pair("a b", "b");
    EXPECT_EQ(short_pair.real_length, 6u);
    EXPECT_EQ((TokenIds(short_pair.input_ids.begin(), short_pair.input_ids.begin() + 7)),
              (TokenIds{2, a, b, 3, b, 3, 0}));
    EXPECT_EQ((TokenIds(short_pair.token_type_ids.begin(), short_pair.token_type_ids.begin() + 7)),
              (TokenIds{0, 0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(short_pair.attention_mask[5], 1u);
    EXPECT_EQ(short_pair.attention_mask[6], 0u);

    // With two places no word fits, and what is left is [CLS] and a single [SEP], both of type 0.
    auto two = t.with_max_seq_len(2).tokenize_pair("a", "b");
    EXPECT_EQ(two.input_ids, (TokenIds{2, 3}));
    EXPECT_EQ(two.token_type_ids, (TokenIds{0, 0}));
    EXPECT_EQ(two.real_length, 2u);

    EXPECT_TRUE(t.supports_pairs());
    EXPECT_EQ(*t.try_tokenize_pair("a b", "b"), short_pair);
    EXPECT_EQ(t.decode(std::vector<std::uint32_t>{2, 3}), std::nullopt);
}

TEST(WordPieceTest, BatchesOnThreadsMatchSingleTexts) {
    EXPECT_FALSE(plan_wordpiece_batch(16, 16));
    EXPECT_FALSE(plan_wordpiece_batch(100, 1));
    // 17 texts in chunks of 3 make five full chunks and a last one of 2.
    auto plan = plan_wordpiece_batch(17, 2);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->chunk_size, 3u);
    EXPECT_EQ(plan->chunks, 6u);

    auto t = make();
    std::vector<std::string> texts;
    // Trailing spaces give every chunk enough text to be handed to a thread.
    for (int i = 0; i < 37; ++i)
        texts.push_back(std::string(i % 5, 'a') + " playing, world! " + std::to_string(i) + std::string(kMinChunkBytes, ' '));
    texts[3] = "";
    EXPECT_TRUE(t.tokenize_batch(std::vector<std::string>{}).empty());

    const auto threaded = wordpiece_tokenize_batch(t, texts, 16);
    // A second tokenizer built from the same vocabulary does the sequential run, so equality
    // cannot come from state kept in t.
    const auto sequential = wordpiece_tokenize_batch(make(), texts, 1);
    EXPECT_EQ(threaded, sequential);
    std::size_t longest = 0;
    for (const auto& text : texts) longest = std::max(longest, t.tokenize(text).real_length);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto single = t.tokenize(texts[i]);
        ASSERT_EQ(threaded[i].input_ids.size(), longest);
        EXPECT_EQ(threaded[i].real_length, single.real_length);
        // A batch is padded to its longest member, here 9 tokens, but a single text to 512.
        // Comparing over the batch's shorter range checks the tokens and the shared part of the
        // padding.
        EXPECT_TRUE(std::equal(threaded[i].input_ids.begin(), threaded[i].input_ids.end(), single.input_ids.begin()))
            << i;
    }
    EXPECT_EQ(t.tokenize_batch(texts), sequential);
}

}  // namespace
}  // namespace vantu
