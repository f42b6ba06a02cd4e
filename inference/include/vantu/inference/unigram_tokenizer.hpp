#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/inference/error.hpp"
#include "vantu/inference/tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"

// Unigram tokenizer over a list of scored pieces, read from a tokenizer.json
// document or from a serialized tokenizer.model file. Each kind of file
// brings its own text pipeline, and each is encoded as the library that
// writes that kind of file encodes it: a tokenizer.model with its
// normalizer (precompiled character map, white-space rules, user-defined
// pieces), a tokenizer.json with its normalizer steps, Metaspace
// pre-tokenizer and added tokens. Characters no piece covers become the
// unknown id, one for each run of them, or their byte pieces with byte
// fallback.
namespace vantu {

// Piece types as a model file stores them; any other stored value reads as
// Normal.
enum class SentencePieceType : std::uint8_t {
    Normal = 1,
    Unknown = 2,
    Control = 3,
    UserDefined = 4,
    Unused = 5,
    Byte = 6,
};

struct SentencePiece {
    std::string text;
    float score = 0.0f;
    SentencePieceType type = SentencePieceType::Normal;

    bool operator==(const SentencePiece&) const = default;
};

// The text pipeline of a tokenizer.json document.
struct UnigramJsonText {
    struct Step {
        enum class Kind : std::uint8_t {
            Replace,         // every `from` by `to`
            CollapseSpaces,  // every run of two or more spaces by `to`
            Nfd,
            Nfkd,
            Nfc,
            Nfkc,
            StripAccents,  // marks removed
            Lowercase,
            Precompiled,  // the character map in `from`
        };
        Kind kind;
        std::string from;
        std::string to;
    };
    enum class Prepend : std::uint8_t { Always, First, Never };

    std::vector<Step> normalizer;
    std::vector<double> scores;          // piece scores by id, as the document writes them
    bool metaspace = true;               // false: no pre-tokenizer, each stretch is one word
    bool whitespace_split = false;       // words first cut at white space, which is dropped
    std::string replacement = "\u2581";  // Metaspace: stands for the space
    Prepend prepend = Prepend::Always;
    bool split = true;  // words start at each replacement character
    TokenMap added;     // matched in the raw text before anything else
};

// What a reader hands to the constructor. A piece's id is its position.
struct SentencePieceModel {
    std::vector<SentencePiece> pieces;
    std::optional<std::uint32_t> unk_id;
    std::optional<std::uint32_t> bos_id;
    std::optional<std::uint32_t> eos_id;
    std::optional<std::uint32_t> pad_id;
    bool add_bos = false;
    bool add_eos = false;
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;
    std::string precompiled_charsmap;  // the model file's normalization rules
    bool byte_fallback = false;
    std::optional<UnigramJsonText> json;  // set for a tokenizer.json
};

// Protocol Buffers wire-format primitives. `decode_varint` advances
// `position` past the varint; `skip_field` returns the position after the
// field body that starts at `position`.
std::expected<std::uint64_t, InferenceError> decode_varint(std::string_view bytes, std::size_t& position);
std::expected<std::size_t, InferenceError> skip_field(std::string_view bytes, std::size_t position,
                                                      std::uint32_t wire_type);

// Decodes the bytes of a tokenizer.model file.
std::expected<SentencePieceModel, InferenceError> decode_sentencepiece_model(std::string_view bytes);

class SentencePieceTokenizer;
using SentencePieceTokenizerPtr = std::shared_ptr<SentencePieceTokenizer>;

class SentencePieceTokenizer final : public Tokenizer {
public:
    struct Data;

    SentencePieceTokenizer(std::shared_ptr<const Data> data, std::size_t max_seq_len);
    ~SentencePieceTokenizer() override;

    TokenizedInput tokenize(std::string_view text) const override;
    std::vector<TokenizedInput> tokenize_batch(std::span<const std::string> texts) const override;
    // The number of pieces.
    std::size_t vocab_size() const override;
    std::size_t max_seq_len() const override { return max_seq_len_; }

    friend TokenIds sentencepiece_encode(const SentencePieceTokenizer& tokenizer, std::string_view text);
    // Adds the beginning and end tokens the model asks for and cuts to
    // max_seq_len, keeping the end token last.
    TokenIds truncate_keep_eos(TokenIds ids) const;

    // A copy with another max_seq_len.
    SentencePieceTokenizerPtr with_max_seq_len(std::size_t max_seq_len) const;

    std::uint32_t unk_id() const;
    std::uint32_t pad_id() const;
    std::optional<std::uint32_t> bos_id() const;
    std::optional<std::uint32_t> eos_id() const;
    bool add_bos() const;
    bool add_eos() const;
    // The normalised text of a tokenizer.model's pipeline: what the
    // segmentation search runs over (word boundaries as U+2581).
    std::string normalize(std::string_view text) const;

private:
    void encode_model_text(std::string_view text, TokenIds& ids) const;
    void encode_json_text(std::string_view text, TokenIds& ids) const;

    std::shared_ptr<const Data> data_;
    std::size_t max_seq_len_;
};

// Ids of one text: best segmentation, then the beginning and end tokens and
// the cut to max_seq_len. Never fails.
TokenIds sentencepiece_encode(const SentencePieceTokenizer& tokenizer, std::string_view text);

// Constructors. The loader finishes the result with `with_max_seq_len`.
std::expected<SentencePieceTokenizerPtr, InferenceError> sentencepiece_from_model(SentencePieceModel model);
std::expected<SentencePieceTokenizerPtr, InferenceError> sentencepiece_from_tokenizer_json(std::string_view document);
std::expected<SentencePieceTokenizerPtr, InferenceError> parse_sentencepiece_model(const std::filesystem::path& path);

}  // namespace vantu
