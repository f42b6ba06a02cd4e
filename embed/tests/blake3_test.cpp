/*
 * Checks the one-shot hash and the incremental hasher against fixed digests, compared as hex text
 * so that a mismatch is readable. Each length in the table is hashed whole and then again in
 * growing pieces, and both results must equal the same expected string.
 */
#include "blake3.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantu {
namespace {

std::string hex(const Blake3Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        // The high four bits come first, so the byte 0xaf becomes "af".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Input of the published vectors: byte i is i mod 251.
std::string counting_input(std::size_t n) {
    std::string s(n, '\0');
    // The period of 251 does not line up with 1024-byte chunks: the second chunk starts with 1024
    // % 251 = 20, not 0, so swapped or repeated chunks would change the digest.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

TEST(Blake3, PublishedVectors) {
    EXPECT_EQ(hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(hex(blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // Lengths around block and chunk edges and trees of several levels.
    const std::pair<std::size_t, std::string_view> cases[] = {
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
        {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
        {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
        {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
        {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    for (const auto& [n, expected] : cases) {
        SCOPED_TRACE(n);
        const std::string input = counting_input(n);
        EXPECT_EQ(hex(blake3(input)), expected);
        // Fed in uneven pieces, the digest is the same.
        Blake3Hasher h;
        // The pieces are 1, 10, 37, 118, 361 bytes and so on. For n = 65 the fourth piece starts
        // at 48, and substr cuts it from 118 to the 17 bytes left; pos < n keeps substr within
        // range.
        for (std::size_t pos = 0, step = 1; pos < n; pos += step, step = step * 3 + 7)
            h.update(std::string_view(input).substr(pos, step));
        EXPECT_EQ(hex(h.finalize()), expected);
    }
}

}  // namespace
}  // namespace vantu
