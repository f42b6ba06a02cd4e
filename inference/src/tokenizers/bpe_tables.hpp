#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tokenizers/bpe_text.hpp"
#include "vantu/inference/bpe_tokenizer.hpp"

namespace vantu {

// The read-only data of a byte-level BPE tokenizer, shared by the tokenizer
// and its copies with another length limit.
struct BpeTokenizer::Tables {
    IdTable id_to_token;
    TokenMap vocab;
    bpe::MergeTable merges;
    TokenMap special_tokens;
    // Special texts, longest first, equal lengths in byte order; empty texts
    // are left out since they never match.
    std::vector<std::string> special_order;
    // Bytes that some special text starts with.
    std::array<bool, 256> special_first_byte{};
    std::optional<std::uint32_t> unk_id;
    std::optional<std::uint32_t> eos_id;
    std::uint32_t pad_id = 0;
    bool append_eos = false;
    bool pattern_split = false;
};

}  // namespace vantu
