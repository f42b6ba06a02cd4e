#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/inference/error.hpp"

// The tokenizer interface of the embedding engine, the encoding it hands out
// and the pieces every tokenizer shares: the last padding step and the
// running of a batch on worker threads.
namespace vantu {

using TokenIds = std::vector<std::uint32_t>;

// One encoded text (or pair of texts), padded to a common length L.
// The three lists have length L; the first `real_length` positions hold real
// tokens, the rest the pad id (ids) and 0 (mask and type ids).
struct TokenizedInput {
    TokenIds input_ids;
    TokenIds attention_mask;
    TokenIds token_type_ids;
    std::size_t real_length = 0;

    bool operator==(const TokenizedInput&) const = default;
};

// Pads `ids` with `pad_id` up to `target` (or cuts them to it); the mask
// marks the real tokens, the type ids are all 0.
TokenizedInput finish_encoding(TokenIds ids, std::size_t target, std::uint32_t pad_id);

// Finishes every id list of a batch to the length of the longest one
// (0 when all are empty), in order.
std::vector<TokenizedInput> finish_batch(std::vector<TokenIds> encodings, std::uint32_t pad_id);

// How a batch of `texts` texts holding `bytes` bytes of text is cut for
// `processors` threads: none (the calling thread encodes them all) for 16
// texts or fewer, a single processor, or too little text for a second chunk
// of kMinChunkBytes; otherwise consecutive chunks of `chunk_size` texts, at
// most kChunksPerProcessor per processor, each with about kMinChunkBytes or
// more, so that handing out a chunk costs far less than encoding it and a
// thread that is late to its chunk holds up little of the batch.
struct BatchPlan {
    std::size_t chunk_size = 0;
    std::size_t chunks = 0;
};
inline constexpr std::size_t kMinChunkBytes = 4096;
inline constexpr std::size_t kChunksPerProcessor = 4;
inline constexpr std::size_t kBytesUnknown = static_cast<std::size_t>(-1);
std::optional<BatchPlan> plan_batch(std::size_t texts, std::size_t processors, std::size_t bytes = kBytesUnknown);

// Total length of a batch's texts.
std::size_t batch_bytes(std::span<const std::string> texts);

// Runs `encode_chunk(begin, end)` over consecutive chunks of [0, count) as
// the plan says (the whole range on the calling thread without one) on the
// compute pool (vantu/inference/compute_pool.hpp), whose threads start once
// per process, and waits for all of them.
void run_batch(std::size_t count, std::size_t processors,
               const std::function<void(std::size_t begin, std::size_t end)>& encode_chunk,
               std::size_t bytes = kBytesUnknown);

// The text of the error that tokenizers without pair support give.
inline constexpr std::string_view kPairsNotImplemented = "tokenize_pair is not implemented for this tokenizer";

// A tokenizer: read-only tables; one object serves any number of threads
// at once. `tokenize`, `tokenize_batch`, `tokenize_pair`
// (where supported) and `decode` never fail.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    // One text, with special tokens, padded to exactly `max_seq_len()`.
    virtual TokenizedInput tokenize(std::string_view text) const = 0;
    // Every text encoded as `tokenize` does, padded to the longest of the batch.
    virtual std::vector<TokenizedInput> tokenize_batch(std::span<const std::string> texts) const = 0;
    virtual std::size_t vocab_size() const = 0;
    virtual std::size_t max_seq_len() const = 0;

    virtual bool supports_pairs() const { return false; }
    // Defined only where `supports_pairs()` is true; otherwise a call stops
    // the process as a broken invariant.
    virtual TokenizedInput tokenize_pair(std::string_view first, std::string_view second) const;
    // The pair encoding, or the Tokenizer error where pairs are not supported.
    virtual std::expected<TokenizedInput, InferenceError> try_tokenize_pair(std::string_view first,
                                                                            std::string_view second) const;
    // Text for a list of ids; only tokenizers that can give it back answer.
    virtual std::optional<std::string> decode(std::span<const std::uint32_t> ids) const;
};

}  // namespace vantu
