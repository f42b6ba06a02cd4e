#pragma once

#include <array>
#include <cstdint>

namespace vantu::vamana_detail {

// The ChaCha block function over a 16-word input state with the given number
// of rounds (an even number: each double round is a column and a diagonal
// round). The output is the permuted state added word by word to the input.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds);

// A seeded generator yielding the ChaCha keystream as consecutive
// little-endian 32-bit words: the 32-byte seed is the key, the 64-bit block
// counter (words 12 and 13) and the 64-bit nonce (words 14 and 15) start at 0.
class ChaChaRng {
public:
    explicit ChaChaRng(const std::array<std::uint8_t, 32>& seed, unsigned rounds = 12);

    std::uint32_t next_u32();
    // Two consecutive words, the first as the low half.
    std::uint64_t next_u64();

    // Uniform integers in [0, m) without bias (multiply-and-reject); m > 0.
    std::uint32_t below_u32(std::uint32_t m);
    std::uint64_t below_u64(std::uint64_t m);

private:
    void refill();

    std::array<std::uint32_t, 16> input_{};
    std::array<std::uint32_t, 16> block_{};
    unsigned next_ = 16;
    unsigned rounds_;
};

}  // namespace vantu::vamana_detail
