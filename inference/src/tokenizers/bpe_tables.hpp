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
    // Byte trie of the special texts (no empty text): node 0 is the root;
    // `special_end` holds the id of the text ending at a node.
    std::unordered_map<std::uint64_t, std::uint32_t> special_children;
    std::vector<std::optional<std::uint32_t>> special_end{std::nullopt};
    std::optional<std::uint32_t> unk_id;
    std::optional<std::uint32_t> eos_id;
    std::optional<std::uint32_t> bos_id;
    std::uint32_t pad_id = 0;
    bool append_eos = false;
    bool prepend_bos = false;

    // How a stretch of text becomes pieces and symbols.
    BpeTextRules rules;
    // Ids of the tokens "<0xHH>", for byte fallback.
    std::array<std::optional<std::uint32_t>, 256> byte_ids{};
    // Ids of the first symbols: the byte-level character of each byte, and
    // the ASCII characters for character-level models.
    std::array<std::optional<std::uint32_t>, 256> byte_level_ids{};
    // Ids of the characters of the Basic Multilingual Plane that are tokens
    // (UINT32_MAX: none), for character-level models.
    std::vector<std::uint32_t> char_ids;

    // Length and id of the longest special text at the start of `text`.
    std::optional<std::pair<std::size_t, std::uint32_t>> special_at(std::string_view text) const;
};

}  // namespace vantu
