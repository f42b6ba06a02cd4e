/*
 * Computes a 32-byte BLAKE3 digest of input that may arrive in pieces of varying size. `update`
 * gathers bytes into 64-byte blocks, folds full blocks into the chaining value of the current
 * chunk, and hands each finished 1024-byte chunk to `push_chunk_cv`, which merges it into a stack
 * of subtree values. `finalize` closes the open chunk and folds that stack down to one value
 * without changing the hasher. The last compression of the whole tree has to carry `kRoot`, so
 * `update` holds back the newest full block until more input shows that it is not the end.
 */
#include "blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantu {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Bits or-ed into the last word of the compression state, so that the same bytes give different
// results as a chunk, a parent or the root.
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

// The header writes the block size as a literal 64 in `ChunkState`, so the two must agree.
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Message word order of each round after the first.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Mixes two message words into the four state words picked by the indexes. The additions rely on
// unsigned wrap-around modulo 2^32.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) noexcept {
    s[a] = s[a] + s[b] + mx;
    s[d] = std::rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = std::rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 7);
}

// Reads the lowest byte first whatever the byte order of the host, and needs no alignment: bytes
// 01 02 00 00 give 0x0201, which is 513.
inline std::uint32_t load_le(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The compression function; returns the first eight words of its output,
// which is all that plain 32-byte hashing needs.
std::array<std::uint32_t, 8> compress(const std::array<std::uint32_t, 8>& cv, const std::uint8_t* block,
                                      std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) noexcept {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
    std::uint32_t s[16] = {cv[0],
                           cv[1],
                           cv[2],
                           cv[3],
                           cv[4],
                           cv[5],
                           cv[6],
                           cv[7],
                           kIv[0],
                           kIv[1],
                           kIv[2],
                           kIv[3],
                           static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32),
                           block_len,
                           flags};
    // Each round mixes the four columns of the 4x4 state and then its four diagonals. The diagonal
    // calls read what the column calls wrote, so the two groups cannot be swapped.
    for (const auto& r : kSchedule) {
        g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
        g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
        g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
        g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
        g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
        g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
        g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
        g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
    }
    std::array<std::uint32_t, 8> out;
    for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
    return out;
}

std::array<std::uint32_t, 8> iv_words() noexcept {
    std::array<std::uint32_t, 8> w;
    std::copy(std::begin(kIv), std::end(kIv), w.begin());
    return w;
}

// The parent node over two child chaining values.
std::array<std::uint32_t, 8> parent_cv(const std::array<std::uint32_t, 8>& left,
                                       const std::array<std::uint32_t, 8>& right, std::uint32_t extra_flags) noexcept {
    // The left child fills bytes 0 to 31 and the right child bytes 32 to 63, low byte first, so
    // swapping the arguments changes the digest.
    std::uint8_t block[kBlockLen];
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) {
            block[4 * i + b] = static_cast<std::uint8_t>(left[i] >> (8 * b));
            block[32 + 4 * i + b] = static_cast<std::uint8_t>(right[i] >> (8 * b));
        }
    }
    // A parent starts from the initial words with counter 0, not from a chunk's chaining value or
    // index.
    return compress(iv_words(), block, 0, kBlockLen, kParent | extra_flags);
}

}  // namespace

// `cv` has no default value in `ChunkState`, so the first chunk must be given its starting words
// here.
Blake3Hasher::Blake3Hasher() noexcept { chunk_.cv = iv_words(); }

// `total_chunks` includes the chunk that `cv` belongs to, so it is at least 1; with 0 the loop
// would never end. For the fourth chunk, 4 is binary 100: `cv` is joined with the third chunk's
// value, then with the value covering the first two, and one entry is left on the stack.
void Blake3Hasher::push_chunk_cv(Words cv, std::uint64_t total_chunks) noexcept {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        // The popped value covers earlier input, so it is the left child. No root flag is needed,
        // because a chunk is pushed only when more input follows it.
        cv = parent_cv(stack_[--stack_len_], cv, 0);
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
}

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        // A full chunk is closed only once more input follows, because the
        // last chunk of the input may be the root.
        if (chunk_.length() == kChunkLen) {
            // Here 15 blocks are already compressed and the sixteenth is full (15 * 64 + 64 =
            // 1024). This test must come before the block test below, which would compress that
            // sixteenth block without `kChunkEnd`.
            Words cv = compress(chunk_.cv, chunk_.block.data(), chunk_.counter, chunk_.block_len,
                                kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
            std::uint64_t total = chunk_.counter + 1;
            push_chunk_cv(cv, total);
            chunk_ = ChunkState{};
            chunk_.cv = iv_words();
            // The count of finished chunks is also the zero-based index of the next one.
            chunk_.counter = total;
        }
        // A full block is compressed only once more input follows, for the
        // same reason.
        if (chunk_.block_len == kBlockLen) {
            chunk_.cv = compress(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen,
                                 chunk_.blocks_compressed == 0 ? kChunkStart : 0);
            ++chunk_.blocks_compressed;
            chunk_.block_len = 0;
        }
        // `block_len` is below 64 at this point, so at least one byte is taken on each pass. A
        // first call with 100 bytes takes 64, compresses them, then takes 36 and leaves those
        // waiting.
        std::size_t take = std::min(n, kBlockLen - chunk_.block_len);
        std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        p += take;
        n -= take;
    }
}

Blake3Digest Blake3Hasher::finalize() const noexcept {
    // Bytes past `block_len` may be left over from the previous block, so the tail is copied into
    // a zeroed buffer to get the zero padding.
    std::array<std::uint8_t, kBlockLen> block{};
    std::memcpy(block.data(), chunk_.block.data(), chunk_.block_len);
    std::uint32_t chunk_flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);

    Words cv;
    // With an empty stack the input fits in one chunk, and that chunk is itself the root. Empty
    // input also ends here, as a zeroed block of length 0.
    if (stack_len_ == 0) {
        cv = compress(chunk_.cv, block.data(), chunk_.counter, chunk_.block_len, chunk_flags | kRoot);
    } else {
        cv = compress(chunk_.cv, block.data(), chunk_.counter, chunk_.block_len, chunk_flags);
        // Folds from the newest, smallest subtree to the oldest, and only the last join is the
        // root. With four chunks the stack holds the first pair and the third chunk: the open
        // fourth joins the third, then the result joins the pair with `kRoot`.
        for (int i = stack_len_ - 1; i >= 0; --i) cv = parent_cv(stack_[i], cv, i == 0 ? kRoot : 0);
    }
    Blake3Digest out;
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(cv[i] >> (8 * b));
    return out;
}

}  // namespace vantu
