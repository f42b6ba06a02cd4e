#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantu/inference/error.hpp"
#include "vantu/inference/tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"

// The byte-level BPE tokenizer: every byte of a text is a character of a
// 256-letter alphabet, pieces of the text are merged by ranked merges and
// looked up in the vocabulary. Special tokens such as "<|endoftext|>" are
// matched verbatim before the text is split.
namespace vantu {

// Merge pairs (left, right) in rank order.
using MergeList = std::vector<std::pair<std::string, std::string>>;

// Reads merges.txt: one pair per line, the first two whitespace-separated
// words; empty lines, lines starting with "#" and one-word lines are skipped.
// Never fails.
MergeList parse_merges_txt(std::string_view text);

// The pre-tokenizer patterns implemented, each exactly as its regular
// expression matches: GPT-2's; the one with single digits and
// case-insensitive contractions; the same with up to three digits.
enum class BpeSplitPattern : std::uint8_t { Gpt2, SingleDigits, ThreeDigits };

// How text becomes pieces and symbols. vocab.json and merges.txt get the
// defaults (the byte-level pre-tokenizer of GPT-2); a tokenizer.json what its
// normalizer, pre-tokenizer and model say.
struct BpeTextRules {
    enum class Normalization : std::uint8_t { None, Nfc, Nfkc, SpaceToMetaspace };
    Normalization normalization = Normalization::None;
    bool prepend_metaspace = false;  // "\u2581" in front of non-empty text
    bool byte_level = true;          // bytes mapped to the 256-letter alphabet
    bool add_prefix_space = false;   // a space in front unless there is one
    // None: every stretch of text is one piece.
    std::optional<BpeSplitPattern> pattern = BpeSplitPattern::Gpt2;
    bool byte_fallback = false;  // unknown characters as "<0xHH>" tokens
    bool fuse_unk = false;       // runs of unknown symbols as one unk id
    bool ignore_merges = false;  // a piece that is a token is taken whole
};

// The text rules of a tokenizer.json document, or an error naming the
// setting that this tokenizer does not implement.
std::expected<BpeTextRules, InferenceError> bpe_text_rules(const JsonValue& document);

// Byte value -> character of the byte-level alphabet.
const std::array<char32_t, 256>& byte_to_unicode_table();

class BpeTokenizer final : public Tokenizer {
    struct Key {};

public:
    // The read-only data, shared with copies made by `with_max_seq_len`.
    struct Tables;
    using Result = std::expected<std::shared_ptr<BpeTokenizer>, InferenceError>;

    // From the text of a tokenizer.json document whose model type is "BPE".
    static Result from_tokenizer_json(std::string_view text);
    // The same from a document already read.
    static Result from_tokenizer_json(const JsonValue& document);
    // From a vocab.json file (token -> id object) and a merges.txt file.
    static Result from_vocab_json(const std::filesystem::path& vocab_path, const std::filesystem::path& merges_path);
    // From a vocab.txt file (one token per line, id = line number) and a
    // merges.txt file.
    static Result from_vocab_txt(const std::filesystem::path& vocab_path, const std::filesystem::path& merges_path);
    // From a vocabulary, the merges in rank order and the added tokens.
    static Result build(const TokenMap& vocab, const MergeList& merges, const TokenMap& added_tokens);

    static constexpr std::size_t kDefaultMaxSeqLen = 4096;

    // The same tokenizer with another length limit.
    std::shared_ptr<BpeTokenizer> with_max_seq_len(std::size_t max_seq_len) const;

    // Ids of one text: special tokens, pieces, merges, vocabulary lookups,
    // then truncation to `max_seq_len()` (keeping the end token when one is
    // appended). No padding.
    TokenIds encode_ids(std::string_view text) const;

    TokenizedInput tokenize(std::string_view text) const override;
    std::vector<TokenizedInput> tokenize_batch(std::span<const std::string> texts) const override;
    std::size_t vocab_size() const override;
    std::size_t max_seq_len() const override { return max_seq_len_; }
    // Token texts of the ids turned back into bytes; ids past the table are
    // skipped and invalid UTF-8 becomes U+FFFD. Always a text.
    std::optional<std::string> decode(std::span<const std::uint32_t> ids) const override;

    std::uint32_t pad_id() const;
    std::optional<std::uint32_t> unk_id() const;
    std::optional<std::uint32_t> eos_id() const;
    bool append_eos() const;
    const BpeTextRules& text_rules() const;
    const TokenMap& special_tokens() const;
    std::optional<std::uint32_t> merge_rank(std::string_view left, std::string_view right) const;

    BpeTokenizer(Key, std::shared_ptr<const Tables> tables, std::size_t max_seq_len);
    ~BpeTokenizer() override;

private:
    struct Scratch;
    TokenIds encode_ids(std::string_view text, Scratch& scratch) const;
    void encode_segment(std::string_view segment, Scratch& scratch) const;
    void first_symbols(std::string_view piece, TokenIds& ids) const;
    std::string_view whole_token(std::string_view piece, Scratch& scratch) const;
    void truncate_keep_eos(TokenIds& ids) const;

    std::shared_ptr<const Tables> tables_;
    std::size_t max_seq_len_;
};

}  // namespace vantu
