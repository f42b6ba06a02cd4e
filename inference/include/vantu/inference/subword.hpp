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

// The WordPiece tokenizer of BERT-family models: normalises the text
// (controls dropped, accents stripped, lower-cased), cuts it into words at
// white space and punctuation and each word into the longest pieces of its
// vocabulary ("##" marks pieces after the first of a word), framed by
// [CLS] ... [SEP]. A word longer than 100 characters, or one that the
// vocabulary cannot cover, is one [UNK]. Special tokens written in the text
// are matched before anything else.
namespace vantu {

// The text normalisation and word cutting in force; a vocab.txt gets the
// defaults, a tokenizer.json what its normalizer and pre-tokenizer say.
struct WordPieceNormalizer {
    bool normalize = true;  // false: the text is used as it is
    bool clean_text = true;
    bool chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
    bool bert_pre_tokenizer = true;  // false: each stretch of text is one word

    unsigned key() const {
        return (normalize ? 1u : 0u) | (clean_text ? 2u : 0u) | (chinese_chars ? 4u : 0u) | (strip_accents ? 8u : 0u) |
               (lowercase ? 16u : 0u) | (bert_pre_tokenizer ? 32u : 0u);
    }
};

// Working buffers of one thread, reused across the texts it encodes.
struct WordPieceScratch {
    std::string normalized;
    std::u32string code_points;
};

class WordPieceTokenizer final : public Tokenizer {
public:
    struct Tables;

    WordPieceTokenizer(std::shared_ptr<const Tables> tables, std::size_t max_seq_len);

    TokenizedInput tokenize(std::string_view text) const override;
    std::vector<TokenizedInput> tokenize_batch(std::span<const std::string> texts) const override;
    std::size_t vocab_size() const override;
    std::size_t max_seq_len() const override { return max_seq_len_; }
    bool supports_pairs() const override { return true; }
    TokenizedInput tokenize_pair(std::string_view first, std::string_view second) const override;

    // Same tables, a new maximum length.
    WordPieceTokenizer with_max_seq_len(std::size_t n) const;

    std::uint32_t cls_id() const;
    std::uint32_t sep_id() const;
    std::uint32_t pad_id() const;
    std::uint32_t unk_id() const;
    std::uint32_t mask_id() const;
    const IdTable& id_table() const;
    const Tables& tables() const { return *tables_; }

private:
    std::shared_ptr<const Tables> tables_;
    std::size_t max_seq_len_;
};

// Readers and the constructor behind them. A vocab.txt is read with the
// default normalisation; `lowercase` false keeps case and accents (cased
// models say so with "do_lower_case": false in tokenizer_config.json).
std::expected<WordPieceTokenizer, InferenceError> parse_vocab_txt(std::string_view text, bool lowercase = true);
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab_txt(const std::filesystem::path& path,
                                                                           bool lowercase = true);
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(std::string_view document);
// The same from a document already read.
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(const JsonValue& root);
// `unk` names the unknown token ("[UNK]" by default); `continuation` the
// prefix of pieces after the first of a word.
struct WordPieceOptions {
    WordPieceNormalizer normalizer;
    std::string unk = "[UNK]";
    std::string continuation = "##";
    std::size_t max_word_chars = 100;
};
std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab(const TokenMap& vocab, const TokenMap& added,
                                                                       const WordPieceOptions& options = {});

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
