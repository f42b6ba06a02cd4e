#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "double_array_trie.hpp"
#include "vantu/inference/subword.hpp"

namespace vantu {

struct WordPieceTokenizer::Tables {
    IdTable id_table;
    WordPieceNormalizer normalizer;
    // Longer words give the unknown token alone.
    std::size_t max_word_chars = 100;
    // Added-token texts, longest first, equal lengths in byte order; no empty text.
    std::vector<std::string> added_list;
    DoubleArrayTrie word_start;
    DoubleArrayTrie continuation;  // entries that began with "##", without it
    TokenMap added_map;
    std::uint32_t cls = 0, sep = 0, pad = 0, unk = 0, mask = 0;
};

// Appends the normalised form of `text` with the word boundaries of the
// pre-tokenizer as spaces: controls dropped, white space as spaces, CJK
// ideographs and punctuation between spaces, accents stripped by canonical
// decomposition and removal of non-spacing marks, lower-cased, as the
// options say.
void wordpiece_normalize(std::string_view text, const WordPieceNormalizer& options, std::string& out);

// How a batch is cut for worker threads; none when it stays on the caller.
inline std::optional<BatchPlan> plan_wordpiece_batch(std::size_t texts, std::size_t processors) {
    return plan_batch(texts, processors);
}

// `tokenize_batch` with a given processor count.
std::vector<TokenizedInput> wordpiece_tokenize_batch(const WordPieceTokenizer& tokenizer,
                                                     std::span<const std::string> texts, std::size_t processors);

}  // namespace vantu
