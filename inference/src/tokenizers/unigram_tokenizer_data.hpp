#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "precompiled_charsmap.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"

namespace vantu {

// A byte trie in compact form: the children of each node are a sorted run
// of the shared edge list.
struct UnigramByteTrie {
    static constexpr std::uint32_t kNoPiece = UINT32_MAX;
    static constexpr std::uint32_t kNoNode = UINT32_MAX;

    struct Node {
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::uint32_t piece = kNoPiece;  // id of the entry that ends here
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t child;
    };

    std::vector<Node> nodes{Node{}};  // node 0 is the root
    std::vector<Edge> edges;

    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        const Node& n = nodes[node];
        const Edge* first = edges.data() + n.first_edge;
        const Edge* last = first + n.edge_count;
        const Edge* it = std::lower_bound(first, last, byte, [](const Edge& e, unsigned char b) { return e.byte < b; });
        return it != last && it->byte == byte ? it->child : kNoNode;
    }

    // Length and id of the longest entry at the start of `text`.
    std::optional<std::pair<std::size_t, std::uint32_t>> longest_prefix(std::string_view text) const {
        std::optional<std::pair<std::size_t, std::uint32_t>> best;
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            node = child(node, static_cast<unsigned char>(text[i]));
            if (node == kNoNode) break;
            if (nodes[node].piece != kNoPiece) best = std::pair{i + 1, nodes[node].piece};
        }
        return best;
    }

    // From (text, id) entries; a later entry with the same text replaces
    // the id; the empty text is never an entry.
    static UnigramByteTrie build(const std::vector<std::pair<std::string_view, std::uint32_t>>& entries);
};

// The read-only part of a Unigram tokenizer, shared by its copies.
struct SentencePieceTokenizer::Data {
    std::vector<SentencePiece> pieces;  // by id
    TokenMap ids;                       // piece text -> id (the later id of a repeated text)
    UnigramByteTrie trie;               // normal, user-defined and unused pieces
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
