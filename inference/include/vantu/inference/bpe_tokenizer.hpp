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

// True when a tokenizer.json document declares a Split pre-tokenizer with a
// regular-expression pattern (directly or inside a Sequence).
bool has_split_regex_pre_tokenizer(const JsonValue& document);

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

    // The same tokenizer with another length limit and an empty word cache.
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
    bool pattern_split() const;
    const TokenMap& special_tokens() const;
    std::optional<std::uint32_t> merge_rank(std::string_view left, std::string_view right) const;

    BpeTokenizer(Key, std::shared_ptr<const Tables> tables, std::size_t max_seq_len);
    ~BpeTokenizer() override;

private:
    struct Scratch;
    TokenIds encode_ids(std::string_view text, Scratch& scratch) const;
    void encode_segment(std::string_view segment, Scratch& scratch) const;
    void truncate_keep_eos(TokenIds& ids) const;

    std::shared_ptr<const Tables> tables_;
    std::size_t max_seq_len_;
    WordCache word_cache_;
};

}  // namespace vantu
