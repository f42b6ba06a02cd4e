#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "precompiled_charsmap.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"

namespace vantu {

// A byte trie in double-array form: the child of the node in cell r for
// byte c is the cell t = base[r] + c when check[t] == r. Cell 0 is the root.
struct UnigramByteTrie {
    static constexpr std::uint32_t kNoPiece = UINT32_MAX;
    static constexpr std::uint32_t kNoNode = UINT32_MAX;

    struct Cell {
        std::int32_t base = 0;
        std::int32_t check = -1;         // the parent's cell; -1: free
        std::uint32_t piece = kNoPiece;  // id of the entry that ends here
    };
    std::vector<Cell> cells{Cell{0, -2, kNoPiece}};

    bool empty() const noexcept { return cells.size() == 1 && cells[0].piece == kNoPiece; }

    std::uint32_t child(std::uint32_t node, unsigned char byte) const noexcept {
        const std::int64_t t = static_cast<std::int64_t>(cells[node].base) + byte;
        if (t < 0 || t >= static_cast<std::int64_t>(cells.size())) return kNoNode;
        return cells[static_cast<std::size_t>(t)].check == static_cast<std::int32_t>(node)
                   ? static_cast<std::uint32_t>(t)
                   : kNoNode;
    }

    // Length and id of the longest entry at the start of `text`.
    std::optional<std::pair<std::size_t, std::uint32_t>> longest_prefix(std::string_view text) const {
        std::optional<std::pair<std::size_t, std::uint32_t>> best;
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            node = child(node, static_cast<unsigned char>(text[i]));
            if (node == kNoNode) break;
            if (cells[node].piece != kNoPiece) best = std::pair{i + 1, cells[node].piece};
        }
        return best;
    }

    // From (text, id) entries; a later entry with the same text replaces
    // the id; the empty text is never an entry.
    static UnigramByteTrie build(const std::vector<std::pair<std::string_view, std::uint32_t>>& entries);
};

// What the segmentation search needs of a piece, packed.
struct UnigramPieceInfo {
    float score;
    SentencePieceType type;
};

// The read-only part of a Unigram tokenizer, shared by its copies.
struct SentencePieceTokenizer::Data {
    std::vector<SentencePiece> pieces;   // by id
    std::vector<UnigramPieceInfo> info;  // by id
    TokenMap ids;                        // piece text -> id (the later id of a repeated text)
    UnigramByteTrie trie;                // normal, user-defined and unused pieces
    std::array<std::optional<std::uint32_t>, 256> byte_ids{};
    std::optional<std::uint32_t> bos_id;
    std::optional<std::uint32_t> eos_id;
    float min_score = 0.0f;  // of the normal pieces
    float max_score = 0.0f;
    std::uint32_t unk_id = 0;
    std::uint32_t pad_id = 0;
    bool add_bos = false;
    bool add_eos = false;
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;
    bool byte_fallback = false;
    PrecompiledCharsmap charsmap;
    UnigramByteTrie user_defined;  // matched whole by the model file's normalizer

    // The tokenizer.json pipeline, when the tokenizer was read from one.
    std::optional<UnigramJsonText> json;
    std::vector<PrecompiledCharsmap> json_charsmaps;  // one per Precompiled step
    std::vector<double> json_scores;
    double json_min_score = 0;
    UnigramByteTrie added;
};

// The tokenizer.json normalizer steps applied to `text`.
void apply_unigram_json_normalizer(const SentencePieceTokenizer::Data& data, std::string_view text, std::string& out);

}  // namespace vantu
