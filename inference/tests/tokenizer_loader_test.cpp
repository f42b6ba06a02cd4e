/*
 * Checks how a directory of tokenizer files becomes a tokenizer: which file decides the kind, what
 * the error text says and which sequence length applies. The fixture gives a test an empty
 * directory; the test writes small files there, calls load_tokenizer or read_max_seq_len, and
 * looks at the concrete type, the vocabulary size or the ids. Files stay in place between the
 * steps of one test unless they are overwritten or removed, so the order of the steps is part of
 * what is checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "unigram_proto_writer.hpp"
#include "vantu/inference/bpe_tokenizer.hpp"
#include "vantu/inference/tokenizer_loader.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/inference/subword.hpp"

namespace vantu {
namespace {

// A token's id is its line position, from 0: [CLS] is 2, [SEP] is 3 and hello is 5. The six
// entries differ in number from the other vocabularies here, so vocab_size() tells which file was
// read.
constexpr std::string_view kVocabTxt = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nhello\n";
constexpr std::string_view kBpeJson =
    R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}})";
constexpr std::string_view kUnigramJson = R"({"model": {"type": "Unigram", "unk_id": 0,
    "vocab": [["<unk>", 0], ["x", -1.0]]}})";

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps tests within one process apart.
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("vantu-loader-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& name, std::string_view content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    // A failed load is recorded as a test failure and gives null, for which is<T>() is false.
    std::shared_ptr<Tokenizer> load() {
        auto t = load_tokenizer(dir_);
        EXPECT_TRUE(t) << t.error().to_string();
        return t ? *t : nullptr;
    }
    // A load that succeeds gives "loaded", so a comparison with an expected error fails with
    // readable text.
    std::string load_error() {
        auto t = load_tokenizer(dir_);
        return t ? std::string("loaded") : t.error().to_string();
    }

    std::filesystem::path dir_;
};

template <class T>
bool is(const std::shared_ptr<Tokenizer>& t) {
    return dynamic_cast<const T*>(t.get()) != nullptr;
}

TEST_F(LoaderTest, TokenizerJsonDecidesByModelType) {
    // vocab.txt stays in the directory for the whole test, so each result below shows whether
    // tokenizer.json took precedence over it.
    write("vocab.txt", kVocabTxt);
    write("tokenizer.json", kBpeJson);
    EXPECT_TRUE(is<BpeTokenizer>(load()));

    write("tokenizer.json", R"({"model": {"type": "WordPiece", "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2,
      "[SEP]": 3, "[MASK]": 4}}})");
    auto wp = load();
    EXPECT_TRUE(is<WordPieceTokenizer>(wp));
    EXPECT_EQ(wp->vocab_size(), 5u);  // from tokenizer.json, not vocab.txt

    write("tokenizer.json", kUnigramJson);
    EXPECT_TRUE(is<SentencePieceTokenizer>(load()));

    // No model, no type, or a type that is not a string leaves the kind undecided, and loading
    // goes on to vocab.txt with its six tokens.
    for (std::string_view doc : {R"({"version": "1.0"})", R"({"model": {"vocab": {}}})", R"({"model": {"type": 1}})"}) {
        write("tokenizer.json", doc);
        auto from_txt = load();
        EXPECT_TRUE(is<WordPieceTokenizer>(from_txt)) << doc;
        EXPECT_EQ(from_txt->vocab_size(), 6u);
    }

    // A type that is a string but not supported is an error, even with a usable vocab.txt beside
    // it. Broken JSON and invalid UTF-8 below do not fall back either.
    write("tokenizer.json", R"({"model": {"type": "WordLevel"}})");
    EXPECT_EQ(load_error(),
              "Unsupported model: unsupported tokenizer model type WordLevel in " + (dir_ / "tokenizer.json").string());
    write("tokenizer.json", "{\"model\": ");
    EXPECT_EQ(load_error(), "Tokenizer error: unexpected end of JSON input");
    write("tokenizer.json", "\xff");
    EXPECT_EQ(load_error(), "Tokenizer error: failed to read " + (dir_ / "tokenizer.json").string() +
                                ": stream did not contain valid UTF-8");
    write("tokenizer.json", R"({"model": {"type": "WordPiece", "vocab": {"[CLS]": 0}}})");
    EXPECT_EQ(load_error(), "Tokenizer error: missing [SEP] token");
}

TEST_F(LoaderTest, FallbackFilesInOrder) {
    // A vocab.json without merges.txt does not count as a tokenizer.
    write("vocab.json", R"({"a": 0, "b": 1})");
    EXPECT_EQ(load_error(), "Model not found: no supported tokenizer files found in " + dir_.string());

    // Files are added from the lowest rank upwards, so each new one must win over those already
    // there: tokenizer.model, then vocab.txt, then merges.txt with a vocabulary.
    write("tokenizer.model", testing::model_file({{"<unk>", 0, 2}, {"\xe2\x96\x81x", -1}}, 0));
    EXPECT_TRUE(is<SentencePieceTokenizer>(load()));

    write("vocab.txt", kVocabTxt);
    EXPECT_TRUE(is<WordPieceTokenizer>(load()));

    // A merges.txt holding just its header is enough to select BPE.
    write("merges.txt", "#version: 0.2\n");
    auto with_json = load();
    ASSERT_TRUE(is<BpeTokenizer>(with_json));
    EXPECT_EQ(with_json->vocab_size(), 2u);  // vocab.json wins over vocab.txt

    // Without vocab.json, merges.txt pairs with vocab.txt, hence six tokens instead of two.
    std::filesystem::remove(dir_ / "vocab.json");
    auto with_txt = load();
    ASSERT_TRUE(is<BpeTokenizer>(with_txt));
    EXPECT_EQ(with_txt->vocab_size(), 6u);
}

TEST_F(LoaderTest, MaxSeqLenFromConfigFiles) {
    EXPECT_EQ(read_max_seq_len(dir_), 512u);

    // Values above 2048 come out as 2048, so 1e30 still wins over the 128 in config.json.
    // Fractions, zero and negative numbers are passed over: 512.5 and 0 lead on to 514. A file
    // that is broken or not an object is skipped, and 512 remains when nothing is found.
    const struct {
        std::string_view tokenizer_config;  // empty: no file
        std::string_view config;
        std::size_t expected;
    } cases[] = {
        {R"({"model_max_length": 1e30})", R"({"max_position_embeddings": 128})", 2048},
        {R"({"model_max_length": 512.5, "n_positions": 0})", R"({"max_position_embeddings": 514})", 514},
        {"{not json", R"({"n_positions": 1024})", 1024},
        {R"({"truncation": {"max_length": 256}})", R"({"max_position_embeddings": 512})", 256},
        {R"({"model_max_length": 8192})", "", 2048},
        {R"({"max_seq_len": -4, "max_position_embeddings": 300, "model_max_length": 77})", "", 77},
        {"", R"({"max_seq_len": 64})", 64},
        {"", "[1]", 512},
    };
    for (const auto& c : cases) {
        // Both files go first, since an empty string in a case means the file must be absent, not
        // left over from the case before.
        std::filesystem::remove(dir_ / "tokenizer_config.json");
        std::filesystem::remove(dir_ / "config.json");
        if (!c.tokenizer_config.empty()) write("tokenizer_config.json", c.tokenizer_config);
        if (!c.config.empty()) write("config.json", c.config);
        EXPECT_EQ(read_max_seq_len(dir_), c.expected) << c.tokenizer_config << " / " << c.config;
    }
}

TEST_F(LoaderTest, LoadedTokenizersTakeTheDirectoryLength) {
    write("config.json", R"({"max_position_embeddings": 4})");
    for (std::string_view doc : {kBpeJson, kUnigramJson}) {
        write("tokenizer.json", doc);
        auto t = load();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->max_seq_len(), 4u);
        // BPE joins "ab" into a single id, so a size of 4 shows padding up to the directory's
        // length.
        EXPECT_EQ(t->tokenize("ab").input_ids.size(), 4u);
    }
    std::filesystem::remove(dir_ / "tokenizer.json");
    write("vocab.txt", kVocabTxt);
    auto wp = load();
    EXPECT_EQ(wp->max_seq_len(), 4u);
    // [CLS], hello and [SEP] fill three places, and [PAD] fills the fourth.
    EXPECT_EQ(wp->tokenize("hello").input_ids, (TokenIds{2, 5, 3, 0}));
}

}  // namespace
}  // namespace vantu
