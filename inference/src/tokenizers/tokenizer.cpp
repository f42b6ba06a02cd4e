/*
 * Holds the steps that tokenizers share around the encoding itself: bringing ids to a fixed
 * length, and dividing a batch among threads. plan_batch decides whether and how to divide, and
 * run_batch carries that out or calls the work once on the caller's thread. finish_batch uses the
 * same route for padding. The last functions are the base class's answers for tokenizers without
 * pair encoding or decoding.
 */
#include "vantu/inference/tokenizer.hpp"

#include <algorithm>

#include "vantu/inference/compute_pool.hpp"
#include "vantu/types/log.hpp"

namespace vantu {

TokenizedInput finish_encoding(TokenIds ids, std::size_t target, std::uint32_t pad_id) {
    TokenizedInput out;
    const std::size_t count = ids.size();
    // With 2 ids and a target of 4 the real length is 2, two pads follow and the mask is 1 1 0 0.
    // Longer input is cut and its mask is all ones.
    out.real_length = std::min(count, target);
    ids.resize(target, pad_id);  // pads, or drops the end when longer
    out.input_ids = std::move(ids);
    out.attention_mask.assign(target, 0);
    std::fill_n(out.attention_mask.begin(), out.real_length, 1u);
    out.token_type_ids.assign(target, 0);
    return out;
}

std::vector<TokenizedInput> finish_batch(std::vector<TokenIds> encodings, std::uint32_t pad_id) {
    std::size_t target = 0;
    for (const auto& ids : encodings) target = std::max(target, ids.size());
    // Padding a large batch writes far more than encoding it: it runs on
    // the batch's threads too.
    std::vector<TokenizedInput> out(encodings.size());
    // Counts the ids, mask and type arrays: 32 texts at target 100 make 32 * 100 * 3 * 4 = 38400
    // bytes.
    const std::size_t written = encodings.size() * target * 3 * sizeof(std::uint32_t);
    run_batch(
        encodings.size(), compute::threads(),
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                out[i] = finish_encoding(std::move(encodings[i]), target, pad_id);
        },
        written);
    return out;
}

std::optional<BatchPlan> plan_batch(std::size_t texts, std::size_t processors, std::size_t bytes) {
    if (processors <= 1 || texts <= 16) return std::nullopt;
    // Fewer bytes than kMinChunkBytes give 0 workers here, which keeps a small batch on the
    // caller. Unknown sizes set no limit of their own.
    const std::size_t by_bytes = bytes == kBytesUnknown ? texts : bytes / kMinChunkBytes;
    const std::size_t workers = std::min({texts, kChunksPerProcessor * processors, by_bytes});
    if (workers <= 1) return std::nullopt;
    // Both divisions round up. For 20 texts and 8 workers the chunk size is 3 and the count 7,
    // since an eighth chunk would begin at 21, past the end.
    const std::size_t chunk_size = (texts + workers - 1) / workers;
    if (chunk_size == 0) fatal_invariant("chunk size must be non-zero");
    return BatchPlan{chunk_size, (texts + chunk_size - 1) / chunk_size};
}

std::size_t batch_bytes(std::span<const std::string> texts) {
    std::size_t total = 0;
    for (const std::string& text : texts) total += text.size();
    return total;
}

void run_batch(std::size_t count, std::size_t processors,
               const std::function<void(std::size_t begin, std::size_t end)>& encode_chunk, std::size_t bytes) {
    const auto plan = plan_batch(count, processors, bytes);
    if (!plan) {
        encode_chunk(0, count);
        return;
    }
    compute::parallel_for(plan->chunks, [&](std::size_t chunk) noexcept {
        // An exception in a worker ends the program here instead of leaving the noexcept body.
        // Without a plan it reaches the caller as usual.
        try {
            const std::size_t begin = chunk * plan->chunk_size;
            encode_chunk(begin, std::min(count, begin + plan->chunk_size));
        } catch (...) {
            fatal_invariant("invariant: tokenization chunk should not throw");
        }
    });
}

TokenizedInput Tokenizer::tokenize_pair(std::string_view, std::string_view) const {
    fatal_invariant(InferenceError::tokenizer(std::string(kPairsNotImplemented)).to_string());
}

std::expected<TokenizedInput, InferenceError> Tokenizer::try_tokenize_pair(std::string_view first,
                                                                           std::string_view second) const {
    // Asks first because the base tokenize_pair treats a call as a fatal error.
    if (!supports_pairs()) return std::unexpected(InferenceError::tokenizer(std::string(kPairsNotImplemented)));
    return tokenize_pair(first, second);
}

std::optional<std::string> Tokenizer::decode(std::span<const std::uint32_t>) const { return std::nullopt; }

}  // namespace vantu
