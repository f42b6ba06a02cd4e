#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/inference/tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"

// The WordPiece tokenizer of BERT-family models: lower-cases and folds the
// text, cuts it into words at spaces and each word into the longest pieces
// of its vocabulary ("##" marks pieces after the first of a word), framed by
// [CLS] ... [SEP].
namespace vantu {

// Working buffers of one thread, reused across the texts it encodes.
struct WordPieceScratch {
    std::string normalized;
    std::vector<std::string_view> words;  // views into `normalized`
    std::u32string code_points;
    TokenIds pieces;
};

class WordPieceTokenizer final : public Tokenizer {
public:
    struct Tables;

    WordPieceTokenizer(std::shared_ptr<const Tables> tables, std::size_t max_seq_len, std::size_t cache_capacity);

    TokenizedInput tokenize(std::string_view text) const override;
    std::vector<TokenizedInput> tokenize_batch(std::span<const std::string> texts) const override;
    std::size_t vocab_size() const override;
    std::size_t max_seq_len() const override { return max_seq_len_; }
    bool supports_pairs() const override { return true; }
    TokenizedInput tokenize_pair(std::string_view first, std::string_view second) const override;

    // Same tables, a new maximum length and a new, empty word cache.
    WordPieceTokenizer with_max_seq_len(std::size_t n) const;

    std::uint32_t cls_id() const;
    std::uint32_t sep_id() const;
    std::uint32_t pad_id() const;
    std::uint32_t unk_id() const;
    std::uint32_t mask_id() const;
    const IdTable& id_table() const;
    const WordCache& word_cache() const { return cache_; }
    const Tables& tables() const { return *tables_; }

private:
    std::shared_ptr<const Tables> tables_;
    std::size_t max_seq_len_;
    WordCache cache_;
};

// Readers and the constructor behind them.
std::expected<WordPieceTokenizer, InferenceError> parse_vocab_txt(std::string_view text, std::size_t cache_capacity);
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab_txt(const std::filesystem::path& path);
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(std::string_view document);
// The same from a document already read.
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(const JsonValue& root);
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab(const TokenMap& vocab, const TokenMap& added,
                                                                       std::size_t cache_capacity);

// Replaces `ids` with [CLS], the pieces of the text (added tokens matched in
// the raw text), [SEP], cut to the tokenizer's maximum length.
void wordpiece_encode(const WordPieceTokenizer& tokenizer, std::string_view text, WordPieceScratch& scratch,
                      TokenIds& ids);
// Appends the pieces of the text: no special or added tokens, no cut.
void wordpiece_split(const WordPieceTokenizer& tokenizer, std::string_view text, WordPieceScratch& scratch,
                     TokenIds& ids);

// The work of one batch worker: its chunk number, the longest encoding of
// the chunk and the encodings in text order.
struct WordPieceChunk {
    std::size_t chunk = 0;
    std::size_t longest = 0;
    std::vector<TokenIds> encodings;
};
WordPieceChunk encode_batch_chunk(const WordPieceTokenizer& tokenizer, std::span<const std::string> texts,
                                  std::size_t chunk);

}  // namespace vantu
