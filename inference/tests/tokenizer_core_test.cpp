/*
 * Tests the parts that do not depend on a tokenization algorithm: finishing id lists into padded
 * inputs with masks, cutting a batch into chunks, and the defaults of the Tokenizer interface.
 * plan_batch decides whether a batch is worth cutting and how, and run_batch hands index ranges to
 * a callback by the same plan, or makes one call when there is no plan. The chunks must run on the
 * threads of the compute pool, which one test checks through Linux thread ids.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantu/inference/compute_pool.hpp"
#include "vantu/inference/tokenizer.hpp"

namespace vantu {
namespace {

// The second argument is the exact output length: three ids grow to 5 with pad id 0, ten are cut
// to 8. The mask is 1 for real tokens only, and real_length is counted after the cut.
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

// No length is passed for a batch; the longest member sets it, here 9. The pad id 99 makes padding
// stand out from the real ids, while the mask is still 0 there.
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

TEST(RunBatchTest, CoversEveryTextOnceInChunks) {
    EXPECT_FALSE(plan_batch(16, 16));
    EXPECT_FALSE(plan_batch(100, 1));
    const auto plan = plan_batch(17, 2);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->chunk_size, 3u);
    EXPECT_EQ(plan->chunks, 6u);
    for (const std::size_t count : {0u, 5u, 17u, 1000u}) {
        // Chunks may run at the same time, so the plain ints are free of races only while no index
        // belongs to two chunks. The call counter is shared by all of them and has to be atomic.
        std::vector<int> seen(count, 0);
        std::atomic<std::size_t> calls = 0;
        run_batch(count, 8, [&](std::size_t begin, std::size_t end) {
            ++calls;
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        EXPECT_EQ(seen, std::vector<int>(count, 1)) << count;
        const auto chunks = plan_batch(count, 8);
        // Without a plan the callback still runs exactly once.
        EXPECT_EQ(calls.load(), chunks ? chunks->chunks : 1u) << count;
    }
}

// A batch is cut only when every chunk gets enough text to outweigh handing
// it to another thread.
TEST(RunBatchTest, ShortTextsStayOnTheCallingThread) {
    EXPECT_FALSE(plan_batch(64, 8, 64 * 20));
    // One byte more than a single chunk's minimum is not enough for two chunks, while exactly
    // twice the minimum is.
    EXPECT_FALSE(plan_batch(64, 8, kMinChunkBytes + 1));
    const auto two = plan_batch(64, 8, 2 * kMinChunkBytes);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->chunks, 2u);
    // With 1 MiB of text the size no longer limits the cut, and 64 texts fall into 32 chunks of 2.
    const auto all = plan_batch(64, 8, std::size_t{1} << 20);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->chunk_size, 2u);
    EXPECT_EQ(all->chunks, 32u);
}

// The chunks of a batch run on the compute pool's threads, started once, and
// never on threads created for the call.
TEST(RunBatchTest, ChunksRunOnThreadsThatAlreadyExist) {
    compute::set_threads(4);
    compute::parallel_for(8, [](std::size_t) {});  // starts the pool
    std::set<long> existing;
    // Each entry under /proc/self/task is named after the id of a live thread. The pool must be
    // running before this snapshot, or its own threads would look new later.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        existing.insert(std::stol(entry.path().filename().string()));
    for (int call = 0; call < 20; ++call) {
        std::mutex mutex;
        std::set<long> used;
        run_batch(
            64, compute::threads(),
            [&](std::size_t, std::size_t) {
                // Several chunks may insert into the set at once.
                std::lock_guard lock(mutex);
                used.insert(static_cast<long>(::gettid()));
            },
            std::size_t{1} << 20);
        for (const long tid : used) EXPECT_TRUE(existing.contains(tid)) << "chunk ran on new thread " << tid;
    }
    compute::set_threads(0);
}

// A tokenizer that relies on every default of the interface.
class PlainTokenizer final : public Tokenizer {
public:
    // The length of 4 agrees with max_seq_len below.
    TokenizedInput tokenize(std::string_view) const override { return finish_encoding({1}, 4, 0); }
    std::vector<TokenizedInput> tokenize_batch(std::span<const std::string>) const override { return {}; }
    std::size_t vocab_size() const override { return 2; }
    std::size_t max_seq_len() const override { return 4; }
};

// The try_ form returns the refusal as an error value, while the plain form ends the process with
// the same text. EXPECT_DEATH runs that call in a child process, so the test itself goes on.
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
