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

// The rank of a merge and the id of the token it makes.
struct MergeResult {
    std::uint32_t rank;
    std::uint32_t id;
};

// Merges keyed by the ids of their two operands (open addressing).
class MergeTable {
public:
    // A later insertion of the same pair replaces the earlier one.
    void insert(std::uint32_t left, std::uint32_t right, MergeResult result);
    const MergeResult* find(std::uint32_t left, std::uint32_t right) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::uint64_t key = pair_key(left, right);
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.key == key) return &slot.result;
            if (slot.key == kEmpty) return nullptr;
        }
    }
    std::size_t size() const noexcept { return count_; }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = kEmpty;
        MergeResult result{};
    };
    static std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) noexcept {
        return (static_cast<std::uint64_t>(left) << 32) | right;
    }
    std::size_t slot_of(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t count_ = 0;
};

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

// Runs the ranked merges over a row of token ids, in place: the pair of
// lowest rank first, the leftmost among equal ranks, until none applies.
void merge_ids(std::vector<std::uint32_t>& ids, const MergeTable& merges);

}  // namespace vantu::bpe
