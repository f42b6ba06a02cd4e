/*
 * Expands a 32-byte seed into a repeatable stream of ChaCha words and draws unbiased bounded
 * integers from it. The constructor fills the input state; draws take words from a 16-word buffer,
 * which refill replaces with the next block once it is used up. All draws share that one position,
 * so adding, removing or reordering calls changes the results that follow.
 */
#include "chacha.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace vantu::vamana_detail {

namespace {

[[noreturn]] void empty_range() {
    std::fputs("uniform draw from an empty range\n", stderr);
    std::abort();
}

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds) {
    std::array<std::uint32_t, 16> x = input;
    for (unsigned r = 0; r < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& seed, unsigned rounds) : rounds_(rounds) {
    input_[0] = 0x61707865;  // "expand 32-byte k"
    input_[1] = 0x3320646e;
    input_[2] = 0x79622d32;
    input_[3] = 0x6b206574;
    for (std::size_t i = 0; i < 8; ++i) {
        input_[4 + i] = std::uint32_t{seed[4 * i]} | std::uint32_t{seed[4 * i + 1]} << 8 |
                        std::uint32_t{seed[4 * i + 2]} << 16 | std::uint32_t{seed[4 * i + 3]} << 24;
    }
}

void ChaChaRng::refill() {
    block_ = chacha_block(input_, rounds_);
    // The counter moves on after each block, with word 13 taking the carry of word 12, so the next
    // refill yields a new block.
    if (++input_[12] == 0) ++input_[13];
    next_ = 0;
}

std::uint32_t ChaChaRng::next_u32() {
    if (next_ == 16) refill();
    return block_[next_++];
}

std::uint64_t ChaChaRng::next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return high << 32 | low;
}

std::uint32_t ChaChaRng::below_u32(std::uint32_t m) {
    if (m == 0) empty_range();
    // m = 10 gives zone = 10 * 2^28 - 1. Accepting low halves up to it leaves exactly 2^28 words
    // for each result. The shift sets the top bit, so at least half of all words pass.
    const std::uint32_t zone = (m << std::countl_zero(m)) - 1;
    for (;;) {
        const std::uint64_t product = std::uint64_t{next_u32()} * m;
        if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
    }
}

std::uint64_t ChaChaRng::below_u64(std::uint64_t m) {
    if (m == 0) empty_range();
    // The same scheme with a 128-bit product; each try uses two words.
    const std::uint64_t zone = (m << std::countl_zero(m)) - 1;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * m;
        if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
    }
}

}  // namespace vantu::vamana_detail
