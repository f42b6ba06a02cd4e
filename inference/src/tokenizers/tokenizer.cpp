#include "vantu/inference/tokenizer.hpp"

#include <algorithm>

#include "vantu/types/log.hpp"

namespace vantu {

TokenizedInput finish_encoding(TokenIds ids, std::size_t target, std::uint32_t pad_id) {
    TokenizedInput out;
    const std::size_t count = ids.size();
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
    std::vector<TokenizedInput> out;
    out.reserve(encodings.size());
    for (auto& ids : encodings) out.push_back(finish_encoding(std::move(ids), target, pad_id));
    return out;
}

TokenizedInput Tokenizer::tokenize_pair(std::string_view, std::string_view) const {
    fatal_invariant(InferenceError::tokenizer(std::string(kPairsNotImplemented)).to_string());
}

std::expected<TokenizedInput, InferenceError> Tokenizer::try_tokenize_pair(std::string_view first,
                                                                           std::string_view second) const {
    if (!supports_pairs()) return std::unexpected(InferenceError::tokenizer(std::string(kPairsNotImplemented)));
    return tokenize_pair(first, second);
}

std::optional<std::string> Tokenizer::decode(std::span<const std::uint32_t>) const { return std::nullopt; }

}  // namespace vantu
