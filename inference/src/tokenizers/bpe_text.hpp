#pragma once

// Text machinery of the byte-level BPE tokenizer: the byte-to-character
// table, the two pre-tokenisation rule sets, the merge loop and the
// lossy UTF-8 reading used by decoding.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantu/inference/bpe_tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"

namespace vantu::bpe {

// Right operand -> rank, under the left operand; both levels are searched
// with string views.
using MergeTable = std::unordered_map<std::string, TokenMap, TokenTextHash, std::equal_to<>>;

// Rank of the merge (left, right), if the table holds it.
std::optional<std::uint32_t> find_rank(const MergeTable& merges, std::string_view left, std::string_view right);

// Byte value -> character of the byte-level alphabet.
const std::array<char32_t, 256>& byte_to_unicode_table();

// The UTF-8 form of the byte-level characters of every byte of `piece`,
// appended to `out`.
void append_byte_level(std::string_view piece, std::string& out);

// Byte-level text back to raw bytes; characters outside the table are dropped.
std::string byte_level_to_bytes(std::string_view text);

// Bytes to valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A piece of a pre-tokenised segment, as a byte range of the segment.
struct Piece {
    std::size_t begin;
    std::size_t end;
};

// The pre-tokenizer patterns (regular expressions, letters: general
// category L, numbers: N, white space: the White_Space property):
// Gpt2:         's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// SingleDigits: (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|
//               \s*[\r\n]+|\s+(?!\S)|\s+
// ThreeDigits:  the same with \p{N}{1,3}.
using SplitPattern = BpeSplitPattern;

// The pattern whose regular-expression text is `regex`, if it is one of them.
std::optional<SplitPattern> known_split_pattern(std::string_view regex);

// Cuts a segment into the pieces that the pattern matches, in order.
void split_pieces(std::string_view segment, SplitPattern pattern, std::vector<Piece>& out);

// One symbol of the merge loop: a byte range of the byte-level word.
struct Symbol {
    std::uint32_t begin;
    std::uint32_t end;
};

// Runs the ranked merges over the characters of the byte-level `word` and
// leaves the surviving symbols, in order, in `out`.
void merge_word(std::string_view word, const MergeTable& merges, std::vector<Symbol>& out);

}  // namespace vantu::bpe
