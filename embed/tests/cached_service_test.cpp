/*
 * Exercises the caching embedding service on top of a fake inner service, and the sharded cache on
 * its own. The fake derives a predictable vector from each text and records the batches it
 * receives, so a test can check both the returned vectors and which texts missed the cache. The
 * fixture keeps a pointer to the fake beside the service that wraps it. The later cache tests
 * build keys by hand in order to fill a chosen shard.
 */
#include "vantu/embed/cached_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blake3.hpp"

namespace vantu {
namespace {

using M = EmbeddingModel;

// A distinct, reproducible vector per text.
EmbeddingVector vector_for(std::string_view text) {
    // Both parts are whole numbers, and the second stays below 100003, which a float holds
    // exactly, so the tests can compare vectors with plain equality.
    return {static_cast<float>(text.size()), static_cast<float>(std::hash<std::string_view>{}(text) % 100003)};
}

// Serves one model; records every batch it is asked for and can be told to
// fail its next call or to return one vector too few.
class CountingService final : public EmbeddingService {
public:
    explicit CountingService(EmbeddingModel model) : model_(model) {}

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override {
        // The refusal comes before the recording below, so a call for the wrong model leaves no
        // trace in calls().
        if (model != model_)
            return std::unexpected(EmbedError(
                EmbedError::InvalidInput{"requested model " + std::string(model_debug_name(model)) +
                                         " but this service is loaded with " + std::string(model_debug_name(model_))}));
        std::lock_guard lock(mutex_);
        // Recorded ahead of the failure switch, so a call that is told to fail still counts.
        calls_.emplace_back(texts.begin(), texts.end());
        if (fail_next) {
            auto error = std::move(*fail_next);
            // Moving the error out does not empty the optional; without the reset the next call
            // would fail too.
            fail_next.reset();
            return std::unexpected(std::move(error));
        }
        EmbeddingBatch out;
        for (const std::string& text : texts) out.push_back(vector_for(text));
        if (short_next) {
            // pop_back needs at least one vector, so short_next must be set only before a batch
            // that is not empty.
            out.pop_back();
            short_next = false;
        }
        return out;
    }
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> texts,
                                                          EmbeddingModel model) override {
        // Adds no prefix of its own, so a prefix seen in calls() was put there by the caching
        // layer.
        return embed(texts, model);
    }
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> texts,
                                                            EmbeddingModel model) override {
        return embed(texts, model);
    }
    ModelConfig model_config(EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(EmbeddingModel model) const override { return model == model_; }
    std::string_view name() const override { return "counting"; }

    std::vector<std::vector<std::string>> calls() const {
        // The copy is made under the lock, so the caller can inspect it while other threads go on
        // embedding.
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // embed reads and clears both switches under mutex_, but tests set them without it, so set
    // them only while no call is running.
    std::optional<EmbedError> fail_next;
    bool short_next = false;

private:
    EmbeddingModel model_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
};

using Texts = std::vector<std::string>;
using Calls = std::vector<Texts>;

EmbeddingBatch vectors_for(const Texts& texts) {
    EmbeddingBatch out;
    for (const std::string& t : texts) out.push_back(vector_for(t));
    return out;
}

struct CachedServiceTest : ::testing::Test {
    // Can be called again within a test: it replaces both objects, so the recorded calls and the
    // cache start empty. Pointers or references into the old pair must not be used afterwards.
    void make(EmbeddingModel model, std::size_t capacity = kDefaultEmbeddingCacheCapacity,
              std::optional<std::uint32_t> output_dim = std::nullopt) {
        inner = std::make_shared<CountingService>(model);
        service = std::make_unique<CachedEmbeddingService>(inner, ModelConfig{model, output_dim}, capacity);
    }

    std::shared_ptr<CountingService> inner;
    std::unique_ptr<CachedEmbeddingService> service;
};

// The hashed input is the text followed directly by model name, version, dimension and role tag.
// Without an explicit output dimension the native one is used, 384 here; a configured 256 takes
// its place. Changing the layout changes every key.
TEST_F(CachedServiceTest, KeysFollowTextModelDimensionAndRole) {
    const ModelConfig e5{M::MultilingualE5Small, std::nullopt};
    EXPECT_EQ(embedding_cache_key("query: q", e5, EmbeddingRole::Query),
              blake3("query: qmultilingual-e5-small:v1.5:384:role:query"));
    EXPECT_EQ(embedding_cache_key("q", ModelConfig{M::Qwen3Embedding4B, 256}, EmbeddingRole::Generic),
              blake3("qqwen3-embedding-4b:v3:256:role:generic"));
    EXPECT_EQ(role_tag(EmbeddingRole::Passage), "role:passage");
}

TEST_F(CachedServiceTest, RolesAddPrefixesAndKeepSeparateEntries) {
    make(M::MultilingualE5Small);
    const Texts one{"x"};
    auto q = service->embed_query(one, M::MultilingualE5Small);
    auto p = service->embed_passage(one, M::MultilingualE5Small);
    auto g = service->embed(one, M::MultilingualE5Small);
    ASSERT_TRUE(q && p && g);
    EXPECT_EQ(*q, vectors_for({"query: x"}));
    EXPECT_EQ(*p, vectors_for({"passage: x"}));
    EXPECT_EQ(*g, vectors_for({"x"}));
    // The inner service sees the text after prefixing, and the generic role adds nothing.
    EXPECT_EQ(inner->calls(), (Calls{{"query: x"}, {"passage: x"}, {"x"}}));
    EXPECT_EQ(service->cache().size(), 3u);

    // embed_one shares the plain key; repeats of every role are hits.
    auto single = service->embed_one("x", M::MultilingualE5Small);
    ASSERT_TRUE(single);
    EXPECT_EQ(*single, vector_for("x"));
    ASSERT_TRUE(service->embed_query(one, M::MultilingualE5Small));
    ASSERT_TRUE(service->embed_passage(one, M::MultilingualE5Small));
    // Still the three calls from the first round, so all the repeats were answered from the cache.
    EXPECT_EQ(inner->calls().size(), 3u);

    // A model without prefixes still keeps query and passage apart.
    make(M::BgeSmallEnV15);
    ASSERT_TRUE(service->embed_query(one, M::BgeSmallEnV15));
    ASSERT_TRUE(service->embed_passage(one, M::BgeSmallEnV15));
    // Both calls carry the same bare text, yet the second one is a miss because the role is part
    // of the key.
    EXPECT_EQ(inner->calls(), (Calls{{"x"}, {"x"}}));
    EXPECT_EQ(service->cache().size(), 2u);
}

TEST_F(CachedServiceTest, OnlyMissesReachTheInnerServiceOnceEach) {
    make(M::BgeSmallEnV15);
    ASSERT_TRUE(service->embed(Texts{"b"}, M::BgeSmallEnV15));

    const Texts batch{"a", "b", "c"};
    auto got = service->embed(batch, M::BgeSmallEnV15);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, vectors_for(batch));
    // "b" was stored by the first call, so only "a" and "c" go on, in their input order. The
    // result above must still put the cached vector back in the middle.
    EXPECT_EQ(inner->calls(), (Calls{{"b"}, {"a", "c"}}));

    // A text repeated in one batch is embedded once and fills every position.
    const Texts repeats{"d", "a", "d", "e", "d"};
    got = service->embed(repeats, M::BgeSmallEnV15);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, vectors_for(repeats));
    // "a" is already cached and the three copies of "d" collapse into one, which leaves "d" and
    // "e" in order of first appearance.
    EXPECT_EQ(inner->calls().back(), (Texts{"d", "e"}));
    EXPECT_EQ(service->cache().size(), 5u);

    // Fully cached: the inner service is not called.
    ASSERT_TRUE(service->embed(Texts{"e", "d", "c", "b", "a"}, M::BgeSmallEnV15));
    EXPECT_EQ(inner->calls().size(), 3u);
}

// Covers both sides of each limit: 1001 texts fail and 1000 pass, 32769 bytes fail and 32768 pass.
// The query case starts from a text of exactly 32768 bytes, and the 7 bytes of "query: " bring it
// to 32775.
TEST_F(CachedServiceTest, InputLimitsAreCheckedBeforeTheInnerService) {
    make(M::MultilingualE5Base);
    auto fails = [&](const Texts& texts, bool query, std::string_view text) {
        auto got =
            query ? service->embed_query(texts, M::MultilingualE5Base) : service->embed(texts, M::MultilingualE5Base);
        // ASSERT_FALSE returns from the lambda only, so the cases after a failing one still run.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), text);
    };
    fails({}, false, "invalid input: no texts provided");
    fails(Texts(1001, "t"), false, "invalid input: batch size 1001 exceeds maximum 1000");
    // The first over-long text is reported, by its length in bytes.
    fails({"ok", std::string(32769, 'a'), std::string(40000, 'a')}, false,
          "text too long: 32769 chars exceeds maximum 32768 chars");
    std::string two_byte;
    // Each character takes two bytes in UTF-8, so 16385 of them make 32770 bytes, over the limit
    // although the character count is about half of it.
    for (int i = 0; i < 16385; ++i) two_byte += "\u00e9";
    fails({two_byte}, false, "text too long: 32770 chars exceeds maximum 32768 chars");
    // Limits apply to the text with its prefix.
    fails({std::string(32768, 'a')}, true, "text too long: 32775 chars exceeds maximum 32768 chars");
    EXPECT_TRUE(inner->calls().empty());

    auto big = service->embed(Texts(1000, "t"), M::MultilingualE5Base);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1000u);
    ASSERT_TRUE(service->embed(Texts{std::string(32768, 'a')}, M::MultilingualE5Base));
    // The thousand equal texts reach the inner service as a single "t", yet the caller gets a
    // thousand vectors back.
    EXPECT_EQ(inner->calls(), (Calls{{"t"}, {std::string(32768, 'a')}}));
}

// The steps build on each other: each failure must leave the cache empty, so that the last call
// has to ask for all three texts again and can succeed.
TEST_F(CachedServiceTest, InnerFailuresPassThroughAndAreNotCached) {
    make(M::BgeSmallEnV15);
    EXPECT_EQ(service->name(), "cached-embedding");
    EXPECT_TRUE(service->supports_model(M::BgeSmallEnV15));
    EXPECT_FALSE(service->supports_model(M::AllMiniLmL6V2));
    EXPECT_EQ(service->model_config(M::AllMiniLmL6V2), (ModelConfig{M::AllMiniLmL6V2, std::nullopt}));

    const Texts batch{"a", "b", "c"};
    inner->fail_next = EmbedError(EmbedError::InferenceFailed{"Tokenizer error: bad"});
    auto got = service->embed(batch, M::BgeSmallEnV15);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EmbedError(EmbedError::InferenceFailed{"Tokenizer error: bad"}));
    EXPECT_EQ(service->cache().size(), 0u);

    // Two vectors cannot be matched to three texts with certainty, so the whole batch is refused
    // and neither of the two is stored.
    inner->short_next = true;
    got = service->embed(batch, M::BgeSmallEnV15);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "embedding inference failed: embedding service returned 2 vectors for 3 inputs");
    EXPECT_EQ(service->cache().size(), 0u);

    // Another model misses and is refused by the inner service.
    got = service->embed(batch, M::AllMiniLmL6V2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "invalid input: requested model AllMiniLmL6V2 but this service is loaded with BgeSmallEnV15");

    got = service->embed(batch, M::BgeSmallEnV15);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, vectors_for(batch));
    EXPECT_EQ(inner->calls().size(), 3u);  // the refused model never reached the recorder
}

// With caching off, duplicates are not collapsed either: the inner service gets both copies of
// "a", and gets them again in the second round.
TEST_F(CachedServiceTest, CapacityZeroPassesEverythingThrough) {
    make(M::BgeSmallEnV15, 0);
    EXPECT_FALSE(service->cache().enabled());
    const Texts batch{"a", "a"};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(service->embed(batch, M::BgeSmallEnV15));
    EXPECT_EQ(inner->calls(), (Calls{batch, batch}));
    EXPECT_EQ(service->cache().size(), 0u);
}

// Eight threads request overlapping batches, and each result is compared with vectors computed
// locally, so a mix-up between callers or positions shows as a mismatch.
TEST_F(CachedServiceTest, ConcurrentCallersGetTheirOwnVectors) {
    make(M::BgeSmallEnV15);
    Texts words;
    for (int i = 0; i < 40; ++i) words.push_back("word " + std::to_string(i));

    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                Texts batch;
                // The step of 3 spans at most 18 of the 40 words, so the seven texts in a batch
                // are distinct. In round 0 thread 0 takes words 0, 3, up to 18 and thread 1 takes
                // 13, 16, up to 31. Since 7 and 40 share no factor, 40 rounds take a thread
                // through every word.
                for (int k = 0; k < 7; ++k) batch.push_back(words[(t * 13 + round * 7 + k * 3) % words.size()]);
                auto got = service->embed(batch, M::BgeSmallEnV15);
                // Each thread writes only its own element, so the counters need no lock; they are
                // read after the joins.
                if (!got || *got != vectors_for(batch)) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));

    const std::size_t calls = inner->calls().size();
    auto all = service->embed(words, M::BgeSmallEnV15);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, vectors_for(words));
    // The rounds above requested every word, so this last batch must be answered wholly from the
    // cache.
    EXPECT_EQ(inner->calls().size(), calls);
}

// The tests count on the low four bits of the first byte to pick the shard: shard 3 gives 0xA3.
// The number n fills the next four bytes, lowest first, which keeps keys within one shard
// distinct; for n = 250 they are 0xFA, 0, 0, 0.
EmbeddingCacheKey key_in_shard(std::uint8_t shard, std::uint32_t n) {
    EmbeddingCacheKey key{};
    key[0] = static_cast<std::uint8_t>(0xA0 | shard);
    for (int i = 0; i < 4; ++i) key[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return key;
}

// A capacity of 4000 over 16 shards gives 250 each. Shard 3 is filled exactly and shard 4 gets one
// entry, so 251 are stored and the next new key in shard 3 must push one out.
TEST(EmbeddingCache, EachShardEvictsItsLeastRecentlyUsedEntry) {
    EmbeddingCache cache(4000);
    EXPECT_EQ(cache.shard_capacity(), 250u);
    std::vector<std::pair<EmbeddingCacheKey, EmbeddingVector>> entries;
    for (std::uint32_t n = 0; n < 250; ++n) entries.push_back({key_in_shard(3, n), {float(n)}});
    entries.push_back({key_in_shard(4, 0), {-1.0f}});
    cache.put_many(entries);
    EXPECT_EQ(cache.size(), 251u);

    // Touch the oldest entry, then overflow shard 3: the second oldest goes.
    const EmbeddingCacheKey oldest[] = {key_in_shard(3, 0)};
    EXPECT_EQ(cache.get_many(oldest)[0], EmbeddingVector{0.0f});
    cache.put_many({{key_in_shard(3, 250), {250.0f}}});
    // One entry came in and one went out, so the total stays the same.
    EXPECT_EQ(cache.size(), 251u);
    const EmbeddingCacheKey probe[] = {key_in_shard(3, 0), key_in_shard(3, 1), key_in_shard(3, 2), key_in_shard(3, 250),
                                       key_in_shard(4, 0)};
    // This read also counts as use: it refreshes 0, 2 and 250 in shard 3, while 1 is already gone.
    // That leaves 3 as the least recently used entry, which the next insertion depends on.
    auto got = cache.get_many(probe);
    EXPECT_EQ(got[0], EmbeddingVector{0.0f});
    EXPECT_EQ(got[1], std::nullopt);
    EXPECT_EQ(got[2], EmbeddingVector{2.0f});
    EXPECT_EQ(got[3], EmbeddingVector{250.0f});
    EXPECT_EQ(got[4], EmbeddingVector{-1.0f});

    // Storing a key again replaces its vector and refreshes it.
    cache.put_many({{key_in_shard(3, 2), {7.0f}}, {key_in_shard(3, 251), {251.0f}}});
    got = cache.get_many(probe);
    EXPECT_EQ(got[2], EmbeddingVector{7.0f});
    EXPECT_EQ(got[0], EmbeddingVector{0.0f});  // used after 3, so 3 went instead
    const EmbeddingCacheKey third[] = {key_in_shard(3, 3)};
    EXPECT_EQ(cache.get_many(third)[0], std::nullopt);
}

// 17 entries over 16 shards round up to 2 per shard, so five keys sent to shard 0 leave two,
// although the total capacity is far from reached.
TEST(EmbeddingCache, CapacityRoundsUpPerShardAndZeroDisables) {
    EmbeddingCache small(17);
    EXPECT_EQ(small.shard_capacity(), 2u);
    std::vector<std::pair<EmbeddingCacheKey, EmbeddingVector>> entries;
    for (std::uint32_t n = 0; n < 5; ++n) entries.push_back({key_in_shard(0, n), {float(n)}});
    small.put_many(entries);
    EXPECT_EQ(small.size(), 2u);

    EmbeddingCache off(0);
    EXPECT_FALSE(off.enabled());
    off.put_many(entries);
    EXPECT_EQ(off.size(), 0u);
    const EmbeddingCacheKey keys[] = {key_in_shard(0, 4)};
    // A disabled cache still answers with one empty slot per key, so callers can index the result
    // as usual.
    EXPECT_EQ(off.get_many(keys)[0], std::nullopt);
}

}  // namespace
}  // namespace vantu
