/*
 * Checks a ChaCha block function and the random generator built on it, first against known
 * keystreams and then against plain restatements of the drawing rules. The block function is
 * pinned first, the word stream next, and 64-bit and bounded draws last, since each rests on the
 * one before. The later tests run two generators from one key side by side, so a draw that
 * consumed a word too many or too few shows up as a mismatch further on.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "chacha.hpp"

namespace vantu::vamana_detail {
namespace {

std::array<std::uint8_t, 32> counting_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The keystream of the 20-round cipher from the system's crypto library:
// block counter and nonce zero, as little-endian words.
std::vector<std::uint32_t> reference_keystream(const std::array<std::uint8_t, 32>& key, std::size_t words) {
    // Encrypting zeros yields the keystream itself, because the cipher XORs it with the input. The
    // output has one spare block of 64 bytes.
    std::vector<std::uint8_t> zeros(words * 4, 0), out(words * 4 + 64, 0);
    const std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(zeros.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    std::vector<std::uint32_t> result(words);
    for (std::size_t i = 0; i < words; ++i) {
        // Built byte by byte so the host's byte order does not matter: bytes 76 b8 e0 ad become
        // 0xade0b876.
        result[i] = std::uint32_t{out[4 * i]} | std::uint32_t{out[4 * i + 1]} << 8 |
                    std::uint32_t{out[4 * i + 2]} << 16 | std::uint32_t{out[4 * i + 3]} << 24;
    }
    return result;
}

TEST(ChaCha, BlockFunctionMatchesThePublishedTwentyRoundVector) {
    // Key 00..1f, block counter 1, nonce 00000009 0000004a 00000000.
    std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                           0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                           0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const std::array<std::uint32_t, 16> expected = {
        0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
        0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(chacha_block(input, 20), expected);
}

TEST(ChaCha, TwentyRoundStreamMatchesTheCryptoLibraryAcrossBlocks) {
    for (const auto& key : {std::array<std::uint8_t, 32>{}, counting_key()}) {
        // 83 words: five whole blocks and three words of a sixth, so the comparison crosses five
        // block edges and ends inside a block.
        const auto reference = reference_keystream(key, 16 * 5 + 3);
        ChaChaRng rng(key, 20);
        for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(rng.next_u32(), reference[i]) << "word " << i;
    }
    // The zero key's first words, as published.
    ChaChaRng zero({}, 20);
    EXPECT_EQ(zero.next_u32(), 0xade0b876u);
    EXPECT_EQ(zero.next_u32(), 0x903df1a0u);
}

TEST(ChaCha, TwelveRoundStreamIsTheBlockFunctionWithSixDoubleRounds) {
    // The generator's words are the 12-round blocks of counters 0, 1, ... in order.
    const auto key = counting_key();
    ChaChaRng rng(key, 12);
    std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (std::size_t i = 0; i < 8; ++i) {
        // Packs key bytes 4i to 4i + 3 with the lowest first, as the generator must read
        // counting_key(): i = 0 gives 0x03020100. Words 12 to 15 stay zero from the initializer
        // until the counter is set.
        input[4 + i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
                       static_cast<std::uint32_t>(4 * i + 2) << 16 | static_cast<std::uint32_t>(4 * i + 3) << 24;
    }
    for (std::uint32_t block = 0; block < 3; ++block) {
        input[12] = block;
        const auto words = chacha_block(input, 12);
        for (std::uint32_t w : words) ASSERT_EQ(rng.next_u32(), w);
    }
    // Twelve rounds give another stream than twenty.
    EXPECT_NE(chacha_block(input, 12), chacha_block(input, 20));
    ChaChaRng default_rounds(key);
    ChaChaRng twelve(key, 12);
    EXPECT_EQ(default_rounds.next_u32(), twelve.next_u32());
}

TEST(ChaCha, WideDrawJoinsTwoWordsLowFirstAcrossBlockEdges) {
    const auto key = counting_key();
    ChaChaRng words(key), wide(key);
    for (int i = 0; i < 15; ++i) words.next_u32(), wide.next_u32();  // one word left in the block
    const std::uint64_t low = words.next_u32();
    const std::uint64_t high = words.next_u32();
    // The low half is word 15 of block 0 and the high half is word 0 of block 1.
    EXPECT_EQ(wide.next_u64(), high << 32 | low);
}

TEST(ChaCha, UniformDrawsMultiplyAndReject) {
    const auto key = counting_key();
    // A range of one rejects words above 2^31 - 1 and draws again.
    ChaChaRng plain(key), ranged(key);
    for (int i = 0; i < 40; ++i) {
        // With m = 1 the product is the word itself, so its high half is 0 whatever word is
        // accepted; only the number of words consumed can differ.
        EXPECT_EQ(ranged.below_u32(1), 0u);
        while (plain.next_u32() > 0x7fffffffu) {
        }
    }
    // Equal next words show that both generators rejected the same draws.
    EXPECT_EQ(ranged.next_u32(), plain.next_u32());

    // The high half of w * m, taken when the low half does not exceed
    // (m << leading zeros of m) - 1, else the next word.
    for (const std::uint32_t m : {2u, 32u, 1000u, 0x80000001u, 0xffffffffu}) {
        ChaChaRng source(key), uniform(key);
        // Shifts m until its top bit is bit 31. For m = 1000, with 22 leading zeros, the zone is
        // 4194304000 - 1, so low halves from 4194304000 up are rejected.
        const std::uint32_t zone = (m << std::countl_zero(m)) - 1;
        for (int i = 0; i < 200; ++i) {
            std::uint64_t product;
            do product = std::uint64_t{source.next_u32()} * m;
            while (static_cast<std::uint32_t>(product) > zone);
            ASSERT_EQ(uniform.below_u32(m), product >> 32) << m;
        }
    }
    for (const std::uint64_t m : {3ull, 1ull << 40, 0xffffffffffffffffull}) {
        ChaChaRng source(key), uniform(key);
        const std::uint64_t zone = (m << std::countl_zero(m)) - 1;
        for (int i = 0; i < 200; ++i) {
            // A 64-bit word times a 64-bit range needs 128 bits; the upper 64 are the draw and the
            // lower 64 decide on rejection.
            unsigned __int128 product;
            do product = static_cast<unsigned __int128>(source.next_u64()) * m;
            while (static_cast<std::uint64_t>(product) > zone);
            ASSERT_EQ(uniform.below_u64(m), static_cast<std::uint64_t>(product >> 64)) << m;
        }
    }
}

}  // namespace
}  // namespace vantu::vamana_detail
