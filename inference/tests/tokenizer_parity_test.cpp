// Real tokenizer files, loaded through the loader, must give the same ids as
// the reference tokenizers on every text of a corpus built from the texts on
// the machine and a table of hard cases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reference/tokenizer_corpus.hpp"
#include "vantu/inference/bpe_tokenizer.hpp"
#include "vantu/inference/subword.hpp"
#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/inference/tokenizer_loader.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;

// 2^20 is 1,048,576 ids per text; a longer encoding would still be cut.
constexpr std::size_t kNoLimit = std::size_t{1} << 20;

// The loaded tokenizer without a length limit, so long texts compare whole.
std::shared_ptr<Tokenizer> without_limit(const std::shared_ptr<Tokenizer>& t) {
    // The WordPiece version returns a tokenizer by value, which needs wrapping here, while the
    // other two already return shared pointers. A kind not listed comes back unchanged and keeps
    // its own limit.
    if (auto* w = dynamic_cast<WordPieceTokenizer*>(t.get())) {
        return std::make_shared<WordPieceTokenizer>(w->with_max_seq_len(kNoLimit));
    }
    if (auto* b = dynamic_cast<BpeTokenizer*>(t.get())) return b->with_max_seq_len(kNoLimit);
    if (auto* s = dynamic_cast<SentencePieceTokenizer*>(t.get())) return s->with_max_seq_len(kNoLimit);
    return t;
}

// A value that is not an array gives an empty result, which the caller's size check reports. Every
// element must itself be an array of valid token ids, as both are dereferenced directly.
std::vector<TokenIds> read_id_lists(const JsonValue& value) {
    std::vector<TokenIds> out;
    if (const auto* lists = value.as_array()) {
        for (const JsonValue& list : *lists) {
            TokenIds ids;
            for (const JsonValue& id : *list.as_array()) ids.push_back(*json_token_id(id));
            out.push_back(std::move(ids));
        }
    }
    return out;
}

// The cut counts bytes, not characters: a text of 161 bytes shows its first 160 and "...".
std::string shown(std::string_view text) {
    std::string s = tokref::json_string(text.substr(0, 160));
    return text.size() > 160 ? s + "..." : s;
}

// Shows up to 14 ids starting four before the first difference, for context. With `from` = 10 it
// prints positions 6 to 19; with `from` = 3 it starts at 0.
std::string shown(const TokenIds& ids, std::size_t from) {
    std::string s;
    const std::size_t begin = from > 4 ? from - 4 : 0;
    for (std::size_t i = begin; i < ids.size() && i < begin + 14; ++i) s += std::to_string(ids[i]) + " ";
    return "@" + std::to_string(begin) + ": " + s;
}

// One case per test, so that the tests run apart: the case's files are laid
// out, the reference encodes the corpus, and the loaded tokenizer must give
// the same ids on every text.
void compare_with_reference(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("vantu-tokparity-" + name + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A failed ASSERT returns from the function early, so removal sits in a destructor that runs
    // on every return. The error_code overload reports failure through `ec` instead of throwing
    // from the destructor.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    // The position in `texts` is the only link between a text, its reference ids and our ids, so
    // the order must not change after texts.json is written.
    std::vector<std::string> texts = tokref::hard_cases();
    for (auto& t : tokref::machine_texts(1'500'000)) texts.push_back(std::move(t));
    tokref::write_texts_json(dir / "texts.json", texts);
    const std::string d = "'" + dir.string() + "'";
    // Must come before the encode step and the load, which both read the files laid out under the
    // directory.
    ASSERT_EQ(tokref::run_command(tokref::node_command("prepare " + d + " " + name)), 0)
        << "the tokenizer references are missing: run scripts/install-deps";
    // The tokenizer.model case is encoded by the Python reference; the others, albert-json among
    // them, go through node.
    if (name == "albert") {
        ASSERT_EQ(tokref::run_command(tokref::python_command("encode " + d + "/albert/tokenizer.model " + d +
                                                             "/texts.json " + d + "/ref.json")),
                  0);
    } else {
        ASSERT_EQ(tokref::run_command(
                      tokref::node_command("encode " + d + " " + d + "/texts.json " + d + "/ref.json " + name)),
                  0);
    }
    auto reference = parse_tokenizer_json(tokref::read_whole(dir / "ref.json"));
    ASSERT_TRUE(reference.has_value());
    // The reference output is either an object keyed by case name or the bare list itself. A
    // missing name gives null and stops at the next check.
    const JsonValue* lists = reference->as_object() ? reference->find(name) : &*reference;
    ASSERT_NE(lists, nullptr);
    const std::vector<TokenIds> want = read_id_lists(*lists);
    // The loop below indexes `want` by text, so the counts must agree first.
    ASSERT_EQ(want.size(), texts.size()) << name;

    auto loaded = load_tokenizer(dir / name);
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error().to_string();
    const auto tokenizer = without_limit(*loaded);
    const auto got = tokenizer->tokenize_batch(texts);
    ASSERT_EQ(got.size(), texts.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Entries of a batch are padded to a common length; only the first real_length ids are
        // compared, or padding would count as a difference.
        const TokenIds ids(got[i].input_ids.begin(), got[i].input_ids.begin() + got[i].real_length);
        if (ids == want[i]) continue;
        // The first 12 differing texts are shown in detail, while the rest are only counted for
        // the closing message.
        if (++differ <= 12) {
            std::size_t at = 0;
            while (at < ids.size() && at < want[i].size() && ids[at] == want[i][at]) ++at;
            ADD_FAILURE() << name << " text " << i << " " << shown(texts[i]) << "\n  ours " << shown(ids, at)
                          << "\n  ref  " << shown(want[i], at);
        }
    }
    EXPECT_EQ(differ, 0u) << name << ": " << differ << " of " << texts.size() << " texts differ";
}

TEST(TokenizerParityTest, WordPieceBertUncasedVocabTxt) { compare_with_reference("bert"); }
TEST(TokenizerParityTest, ByteLevelBpeGpt2VocabJsonAndMerges) { compare_with_reference("gpt2"); }
TEST(TokenizerParityTest, ByteLevelBpeQwen3TokenizerJson) { compare_with_reference("qwen3"); }
TEST(TokenizerParityTest, BpeWithByteFallbackGemma3TokenizerJson) { compare_with_reference("gemma3"); }
TEST(TokenizerParityTest, UnigramAlbertTokenizerModel) { compare_with_reference("albert"); }
// Together with the test above, this covers both file formats of the ALBERT tokenizer, each
// against a different reference.
TEST(TokenizerParityTest, UnigramAlbertTokenizerJson) { compare_with_reference("albert-json"); }

}  // namespace
}  // namespace vantu
