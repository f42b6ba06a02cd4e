#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vantu/inference/unigram_tokenizer.hpp"

namespace vantu {

// The read-only part of a Unigram tokenizer, shared by its copies.
struct SentencePieceTokenizer::Data {
    static constexpr std::uint32_t kNoPiece = UINT32_MAX;
    static constexpr std::uint32_t kNoNode = UINT32_MAX;

    struct TrieNode {
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::uint32_t piece = kNoPiece;  // id of the piece that ends here
    };
    struct TrieEdge {
        unsigned char byte;
        std::uint32_t child;
    };

    std::vector<SentencePiece> pieces;  // by id
    std::vector<TrieNode> nodes;        // node 0 is the root
    std::vector<TrieEdge> edges;        // children of each node, sorted by byte
    std::array<std::optional<std::uint32_t>, 256> byte_ids{};
    std::optional<std::uint32_t> bos_id;
    std::optional<std::uint32_t> eos_id;
    float lowest_score = 0.0f;
    std::uint32_t unk_id = 0;
    std::uint32_t pad_id = 0;
    bool add_bos = false;
    bool add_eos = false;
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;

    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        const TrieNode& n = nodes[node];
        const TrieEdge* first = edges.data() + n.first_edge;
        const TrieEdge* last = first + n.edge_count;
        const TrieEdge* it =
            std::lower_bound(first, last, byte, [](const TrieEdge& e, unsigned char b) { return e.byte < b; });
        return it != last && it->byte == byte ? it->child : kNoNode;
    }
};

}  // namespace vantu
