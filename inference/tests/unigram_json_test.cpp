/*
 * Checks how a tokenizer.json with a Unigram model is turned into a SentencePiece tokenizer and
 * which documents are refused. The shared string fragments below are joined by document() into a
 * whole JSON text, which sentencepiece_from_tokenizer_json reads. Tests then look at the special
 * ids and flags, at the encoded ids, or at the exact error. Expected ids are positions in the
 * vocabulary fragments, so inserting or moving an entry changes the expectations that depend on
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

using Ids = std::vector<std::uint32_t>;

// Must stay above the fragments that use it: objects at namespace scope in one source file are
// initialized in order of definition.
const std::string kJsonMark = "\xE2\x96\x81";  // U+2581

// `extra` holds top-level members and must be empty or end with a comma, because "model" follows
// it directly. `model_members` must not end with one.
std::string document(const std::string& model_members, const std::string& extra = "") {
    return R"({"version":"1.0",)" + extra + R"("model":{)" + model_members + "}}";
}

// Positions give the ids: <unk> 0, <s> 1, </s> 2, the marker 3, x 4, marker plus "<s>" 5, <pad> 6.
const std::string kVocab = R"("vocab":[["<unk>",0],["<s>",0],["</s>",0],[")" + kJsonMark + R"(",-1],["x",-1.5],[")" +
                           kJsonMark + R"(<s>",-0.5],["<pad>",0]])";

// The frame <s> A </s> is what turns on add_bos and add_eos. Its ids 1 and 2 have to match the
// positions in the vocabulary.
const std::string kTemplate = R"("post_processor":{"type":"TemplateProcessing","single":[
    {"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
    {"SpecialToken":{"id":"</s>","type_id":0}}],
  "special_tokens":{"<s>":{"id":"<s>","ids":[1]},"</s>":{"id":"</s>","ids":[2]}}},)";

// With "always" a marker is put before the text, so "x" is segmented as marker plus x.
const std::string kMetaspace =
    R"("pre_tokenizer":{"type":"Metaspace","replacement":")" + kJsonMark + R"(","prepend_scheme":"always","split":true},)";

TEST(UnigramJsonTest, ReadsPiecesSpecialTokensAndTheTemplate) {
    auto t = sentencepiece_from_tokenizer_json(document(R"("type":"Unigram",)" + kVocab, kTemplate + kMetaspace));
    ASSERT_TRUE(t) << t.error().to_string();
    const auto& tokenizer = **t;
    // The model has no unk_id here, so 0 is found through the text "<unk>". In the encoding below,
    // "<s>" typed in the text matches piece 5 with its marker, while the outer 1 and 2 come from
    // the template.
    EXPECT_EQ(tokenizer.vocab_size(), 7u);
    EXPECT_EQ(tokenizer.unk_id(), 0u);
    EXPECT_EQ(tokenizer.bos_id(), 1u);
    EXPECT_EQ(tokenizer.eos_id(), 2u);
    EXPECT_EQ(tokenizer.pad_id(), 6u);
    EXPECT_TRUE(tokenizer.add_bos());
    EXPECT_TRUE(tokenizer.add_eos());
    // Pieces of tokenizer.json are all normal, "<s>" included.
    EXPECT_EQ(sentencepiece_encode(tokenizer, "<s>x"), (Ids{1, 5, 4, 2}));

    // Ten pieces cut to four keep the frame.
    std::vector<std::string> lines;
    // The sink refers to the local `lines`, so it is reset as soon as the encoding is done and
    // before the ASSERT, which could leave the function early.
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(sentencepiece_encode(*tokenizer.with_max_seq_len(4), "xxxxxxxxx"), (Ids{1, 3, 4, 2}));
    set_log_sink({});
    ASSERT_EQ(lines.size(), 1u);
    // Twelve is the ten pieces plus the two ids of the frame.
    EXPECT_NE(lines[0].find("original_len=12 max_seq_len=4"), std::string::npos) << lines[0];
}

TEST(UnigramJsonTest, NormalizerStepsAddedTokensAndUnknownRuns) {
    // Keeps the first seven entries of kVocab in place, so the template's ids stay right, and adds
    // e as 7 and marker plus x as 8.
    const std::string vocab = R"("vocab":[["<unk>",0],["<s>",0],["</s>",0],[")" + kJsonMark + R"(",-1],["x",-1.5],[")" +
                              kJsonMark + R"(<s>",-0.5],["<pad>",0],["e",-1],[")" + kJsonMark + R"(x",-1]])";
    // The order of the steps matters: NFKD splits É into E and an accent, StripAccents drops the
    // accent, and Lowercase gives e. The Replace step folds two or more spaces into one.
    const std::string normalizer = R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFKD"},
        {"type":"StripAccents"},{"type":"Lowercase"},
        {"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "}]},
      "added_tokens":[{"id":1,"content":"<s>","special":true,"normalized":false}],)";
    // In the ids expected below, 1 and 2 at the ends are the frame, 3 7 4 is the marker, e and x,
    // and 8 is the second word, where one piece at -1 beats marker plus x at -2.5. The inner 1 is
    // the added token; the text after it gets a marker of its own, giving 3 0 4.
    auto t = sentencepiece_from_tokenizer_json(
        document(R"("type":"Unigram",)" + vocab, kTemplate + kMetaspace + normalizer));
    ASSERT_TRUE(t) << t.error().to_string();
    // «Éx  X» becomes «▁ex», «▁x»; the added token is matched in the raw
    // text; «日本» is one unknown id.
    EXPECT_EQ(sentencepiece_encode(**t, "\u00C9x  X<s>\u65E5\u672Cx"), (Ids{1, 3, 7, 4, 8, 1, 3, 0, 4, 2}));

    // Parts the tokenizer does not support are refused by name and not ignored, since ignoring
    // them would change the ids without notice.
    const std::pair<std::string, std::string> refused[] = {
        {R"("normalizer":{"type":"BertNormalizer"},)", "unsupported Unigram normalizer BertNormalizer"},
        {R"("pre_tokenizer":{"type":"Whitespace"},)", "unsupported Unigram pre-tokenizer Whitespace"},
        {R"("added_tokens":[{"id":1,"content":"<s>","lstrip":true}],)",
         "unsupported added token option lstrip for \"<s>\""},
    };
    for (const auto& [extra, message] : refused) {
        auto bad = sentencepiece_from_tokenizer_json(document(R"("type":"Unigram",)" + vocab, extra));
        ASSERT_FALSE(bad) << extra;
        EXPECT_EQ(bad.error(), InferenceError::tokenizer(message)) << bad.error().to_string();
    }
}

TEST(UnigramJsonTest, SpecialIdsWithoutTemplate) {
    // No document here has a post_processor, so both flags must be false even where bos and eos
    // ids are found. Without "<pad>" the pad id takes the unknown id, which is why the first and
    // last values agree in each case. The type "SentencePieceUnigram" is accepted like "Unigram".
    auto ids_of = [](const std::string& model_members) {
        auto t = sentencepiece_from_tokenizer_json(document(R"("type":"SentencePieceUnigram",)" + model_members));
        EXPECT_TRUE(t) << t.error().to_string();
        const auto& tokenizer = **t;
        EXPECT_FALSE(tokenizer.add_bos());
        EXPECT_FALSE(tokenizer.add_eos());
        return std::tuple{tokenizer.unk_id(), tokenizer.bos_id(), tokenizer.eos_id(), tokenizer.pad_id()};
    };
    using T = std::tuple<std::uint32_t, std::optional<std::uint32_t>, std::optional<std::uint32_t>, std::uint32_t>;
    // "<bos>" and "<eos>" come before "<s>" and "</s>"; a repeated text keeps its later id.
    EXPECT_EQ(ids_of(R"("unk_id":3,"vocab":[["<s>",0],["<bos>",0],["</s>",0],["<u>",0],["<bos>",0]])"),
              (T{3, 4, 2, 3}));
    // unk_id that is no whole non-negative number falls back to "<unk>".
    EXPECT_EQ(ids_of(R"("unk_id":2.5,"vocab":[["a",0],["<unk>",0]])"), (T{1, std::nullopt, std::nullopt, 1}));
    // "<unk>" stands at position 1 here, so the fallback is distinguishable from a plain default
    // of 0.
    EXPECT_EQ(ids_of(R"("unk_id":-1,"vocab":[["a",0],["<unk>",0]])"), (T{1, std::nullopt, std::nullopt, 1}));
    // Past 64 bits it saturates, then keeps the low 32 bits.
    EXPECT_EQ(ids_of(R"("unk_id":1e30,"vocab":[["a",0]])"), (T{0xFFFFFFFFu, std::nullopt, std::nullopt, 0xFFFFFFFFu}));
}

TEST(UnigramJsonTest, RefusesOtherDocuments) {
    // The model type is checked before the vocabulary, and a missing type is reported as an empty
    // name. A third element in a vocabulary entry is tolerated: that case gets past the entry
    // checks and fails only because no unknown id can be found. Offset 26 in the last case is the
    // end of the cut-off text.
    const std::pair<std::string, std::string> cases[] = {
        {document(R"("type":"BPE","vocab":{})"), "expected Unigram tokenizer.json model type, found BPE"},
        {R"({"model":{"vocab":[]}})", "expected Unigram tokenizer.json model type, found "},
        {R"({"model":[]})", "expected Unigram tokenizer.json model type, found "},
        {document(R"("type":"Unigram","vocab":{"a":0})"), "tokenizer.json missing model.vocab"},
        {document(R"("type":"Unigram","vocab":[["<unk>",0],"a"])"), "invalid SentencePiece vocab entry"},
        {document(R"("type":"Unigram","vocab":[["<unk>"]])"), "invalid SentencePiece vocab entry length"},
        {document(R"("type":"Unigram","vocab":[[1,0]])"), "invalid SentencePiece piece string"},
        {document(R"("type":"Unigram","vocab":[["a","0"]])"), "invalid SentencePiece score"},
        {document(R"("type":"Unigram","vocab":[["a",0,"extra"]])"), "SentencePiece model missing unk_id"},
        {R"({"model":{"type":"Unigram")", "expected ',' or '}' in JSON object at offset 26"},
    };
    for (const auto& [doc, message] : cases) {
        auto t = sentencepiece_from_tokenizer_json(doc);
        ASSERT_FALSE(t) << doc;
        // Compares whole error values, so the kind of error has to match as well as the message.
        EXPECT_EQ(t.error(), InferenceError::tokenizer(message)) << t.error().to_string();
    }
}

}  // namespace
}  // namespace vantu
