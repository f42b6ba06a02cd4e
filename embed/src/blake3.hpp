#pragma once

// BLAKE3 in its plain hashing mode (no key, no key derivation), 32-byte output.
// A portable scalar implementation: enough for hashing short texts into cache
// keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantu {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
public:
    Blake3Hasher() noexcept;

    void update(std::span<const std::uint8_t> bytes) noexcept;
    void update(std::string_view text) noexcept {
        update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // The digest of everything given so far; the hasher stays usable.
    Blake3Digest finalize() const noexcept;

private:
    using Words = std::array<std::uint32_t, 8>;

    // The chunk being filled: its chaining value, its index and the bytes of
    // its current block.
    struct ChunkState {
        Words cv;
        std::uint64_t counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_compressed = 0;

        std::size_t length() const noexcept { return 64u * blocks_compressed + block_len; }
    };

    void push_chunk_cv(Words cv, std::uint64_t total_chunks) noexcept;

    ChunkState chunk_;
    // Chaining values of completed subtrees, one per set bit of the number
    // of completed chunks (at most 54 levels for 2^64 bytes).
    std::array<Words, 54> stack_{};
    std::uint8_t stack_len_ = 0;
};

inline Blake3Digest blake3(std::string_view text) noexcept {
    Blake3Hasher h;
    h.update(text);
    return h.finalize();
}

}  // namespace vantu
