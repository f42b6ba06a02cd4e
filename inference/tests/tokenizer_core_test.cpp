#include <gtest/gtest.h>

#include <string>

#include "vantu/inference/tokenizer.hpp"

namespace vantu {
namespace {

TEST(FinishEncodingTest, PadsAndCuts) {
    auto padded = finish_encoding({7, 8, 9}, 5, 0);
    EXPECT_EQ(padded.input_ids, (TokenIds{7, 8, 9, 0, 0}));
    EXPECT_EQ(padded.attention_mask, (TokenIds{1, 1, 1, 0, 0}));
    EXPECT_EQ(padded.token_type_ids, (TokenIds{0, 0, 0, 0, 0}));
    EXPECT_EQ(padded.real_length, 3u);

    auto cut = finish_encoding({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8, 0);
    EXPECT_EQ(cut.input_ids, (TokenIds{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cut.attention_mask, TokenIds(8, 1));
    EXPECT_EQ(cut.real_length, 8u);
}

TEST(FinishEncodingTest, BatchPadsToLongest) {
    std::vector<TokenIds> batch{TokenIds(5, 3), TokenIds(9, 4), TokenIds(7, 5)};
    auto out = finish_batch(std::move(batch), 99);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& e : out) EXPECT_EQ(e.input_ids.size(), 9u);
    EXPECT_EQ(out[0].real_length, 5u);
    EXPECT_EQ(out[0].attention_mask, (TokenIds{1, 1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(out[0].input_ids, (TokenIds{3, 3, 3, 3, 3, 99, 99, 99, 99}));
    EXPECT_EQ(out[1].real_length, 9u);
    EXPECT_TRUE(finish_batch({}, 0).empty());
}

TEST(WordCacheTest, EvictsLeastRecentlyUsed) {
    WordCache cache(8192);
    for (int i = 0; i < 8192; ++i) cache.word_cache_insert("w" + std::to_string(i), {std::uint32_t(i)});
    cache.word_cache_insert("w8192", {8192});
    EXPECT_EQ(cache.word_cache_get("w0"), nullptr);
    for (int i : {1, 2, 8191, 8192}) ASSERT_NE(cache.word_cache_get("w" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(cache.size(), 8192u);

    WordCache touched(8192);
    for (int i = 0; i < 8192; ++i) touched.word_cache_insert("w" + std::to_string(i), {std::uint32_t(i)});
    ASSERT_NE(touched.word_cache_get("w0"), nullptr);
    touched.word_cache_insert("w8192", {8192});
    EXPECT_NE(touched.word_cache_get("w0"), nullptr);
    EXPECT_EQ(touched.word_cache_get("w1"), nullptr);
}

TEST(WordCacheTest, ReplacesAndStaysBoundedUnderRepeatedUse) {
    WordCache cache(2);
    cache.word_cache_insert("a", {1});
    auto replaced = cache.word_cache_insert("a", {2, 3});
    EXPECT_EQ(*replaced, (TokenIds{2, 3}));
    EXPECT_EQ(*cache.word_cache_get("a"), (TokenIds{2, 3}));
    // Many uses of few words: the order of eviction is still by last use.
    cache.word_cache_insert("b", {4});
    for (int i = 0; i < 10000; ++i) cache.word_cache_get(i % 2 ? "a" : "b");
    cache.word_cache_get("b");
    cache.word_cache_insert("c", {5});
    EXPECT_EQ(cache.word_cache_get("a"), nullptr);
    EXPECT_NE(cache.word_cache_get("b"), nullptr);
    EXPECT_NE(cache.word_cache_get("c"), nullptr);
}

TEST(WordCacheTest, CapacityZeroStoresNothing) {
    WordCache cache(0);
    auto ids = cache.word_cache_insert("a", {1, 2});
    EXPECT_EQ(*ids, (TokenIds{1, 2}));
    EXPECT_EQ(cache.word_cache_get("a"), nullptr);
    EXPECT_EQ(cache.size(), 0u);
}

// A tokenizer that relies on every default of the interface.
class PlainTokenizer final : public Tokenizer {
public:
    TokenizedInput tokenize(std::string_view) const override { return finish_encoding({1}, 4, 0); }
    std::vector<TokenizedInput> tokenize_batch(std::span<const std::string>) const override { return {}; }
    std::size_t vocab_size() const override { return 2; }
    std::size_t max_seq_len() const override { return 4; }
};

TEST(TokenizerDefaultsTest, PairsAndDecodeAreRefused) {
    PlainTokenizer t;
    EXPECT_FALSE(t.supports_pairs());
    auto pair = t.try_tokenize_pair("a", "b");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().to_string(), "Tokenizer error: tokenize_pair is not implemented for this tokenizer");
    EXPECT_EQ(t.decode(std::vector<std::uint32_t>{1}), std::nullopt);
    EXPECT_DEATH(t.tokenize_pair("a", "b"), "Tokenizer error: tokenize_pair is not implemented for this tokenizer");
}

}  // namespace
}  // namespace vantu
