#include "vantu/inference/work_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bert_test_model.hpp"
#include "qwen3_test_model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/compute_pool.hpp"
#include "vantu/inference/qwen3.hpp"

namespace vantu {
namespace {

using kernels::WorkBufferPool;

TEST(WorkBufferPool, ACallTakesASetNoOtherCallHoldsAndLargeSetsAreFreed) {
    WorkBufferPool pool;
    float* first = nullptr;
    {
        const WorkBufferPool::Lease a = pool.take(1000);
        const WorkBufferPool::Lease b = pool.take(1000);
        first = a->floats(0, 100).data();
        EXPECT_NE(b->floats(0, 100).data(), first);
        b->floats(1, 50);
        EXPECT_EQ(pool.kept_floats(), 0u);  // both checked out
    }
    EXPECT_EQ(pool.kept_floats(), 250u);
    {
        // A set at rest is handed out again as it is, and a slot grows only when asked for more.
        const WorkBufferPool::Lease a = pool.take(1000);
        const WorkBufferPool::Lease b = pool.take(1000);
        EXPECT_TRUE(a->floats(0, 100).data() == first || b->floats(0, 100).data() == first);
        EXPECT_EQ(a->held() + b->held(), 250u);
        EXPECT_EQ(b->floats(0, 80).size(), 80u);
        EXPECT_EQ(b->held() + a->held(), 250u);
    }
    {
        const WorkBufferPool::Lease big = pool.take(1000);
        big->floats(2, 2000);  // past the limit: freed when the lease ends
    }
    EXPECT_LE(pool.kept_floats(), 150u);
}

// Allocations through operator new of at least kLargeAllocation bytes, from
// any thread (the replacement below counts them for the whole test program).
constexpr std::size_t kLargeAllocation = 64 * 1024;
std::atomic<long> large_allocation_count{0};

// Large allocations over further calls of `pass` after two to settle, on
// `threads` threads.
template <typename Pass>
long large_allocations_over_calls(std::size_t threads, Pass&& pass) {
    compute::set_threads(threads);
    pass();
    pass();
    const long before = large_allocation_count.load();
    for (int i = 0; i < 4; ++i) pass();
    const long count = large_allocation_count.load() - before;
    compute::set_threads(0);
    return count;
}

TEST(KeptWorkBuffers, RepeatedPassesOfOneShapeMakeNoLargeAllocation) {
    // Buffers past the C library's mmap threshold, which a call that
    // allocates them afresh may map and fault in anew each time.
    bert_test::ModelDir bert_dir(
        bert_test::Shape{.hidden = 64, .heads = 4, .intermediate = 256, .layers = 2, .positions = 512, .vocab = 24});
    bert_dir.write_all();
    const BertModel bert = *BertModel::from_dir(bert_dir.path());
    std::mt19937 rng(3);
    std::vector<TokenizedInput> inputs(2);
    for (TokenizedInput& in : inputs) {
        for (int p = 0; p < 256; ++p) in.input_ids.push_back(rng() % 24);
        in.attention_mask.assign(256, 1);
        in.token_type_ids.assign(256, 0);
        in.real_length = 256;
    }
    const auto bert_pass = [&] { ASSERT_TRUE(bert_encode(bert, inputs)); };
    EXPECT_EQ(large_allocations_over_calls(1, bert_pass), 0);
    // On all threads, a worker takes its attention scratch at its first task and keeps it.
    EXPECT_LE(large_allocations_over_calls(0, bert_pass), static_cast<long>(compute::threads()));
    EXPECT_EQ(bert.work_buffers().kept_floats(), 512u * (6 * 64 + 256));

    const qwen_test::TinyShape shape{
        .hidden = 64, .heads = 4, .kv_heads = 2, .head_dim = 16, .intermediate = 256, .max_positions = 600};
    weights_test::TempDir root;
    const QwenModel qwen =
        *QwenModel::load(qwen_test::write_model(root.path(), shape, qwen_test::random_weights(shape)));
    int round = 0;
    // Texts of 511 letters and the end token, new on every call so that the memo never answers.
    const auto texts = [&round] {
        std::vector<std::string> out;
        for (int t = 0; t < 2; ++t, ++round) {
            std::string text(511, 'a');
            for (std::size_t c = 0; c < text.size(); ++c) text[c] = static_cast<char>('a' + (round * 7 + c * 13) % 26);
            text[0] = static_cast<char>('a' + round % 26);
            text[1] = static_cast<char>('a' + round / 26 % 26);
            out.push_back(std::move(text));
        }
        return out;
    };
    const auto qwen_pass = [&] { ASSERT_TRUE(qwen_forward_batch(qwen, texts())); };
    EXPECT_EQ(large_allocations_over_calls(1, qwen_pass), 0);
    EXPECT_LE(large_allocations_over_calls(0, qwen_pass), static_cast<long>(compute::threads()));
    // One pass stacks 512 rows; the 1024 rows of the batch run in two.
    EXPECT_EQ(qwen.work_buffers().kept_floats(), 512u * (3 * 64 + 128 + 64 + 3 * 256));

    // A smaller batch afterwards runs in the kept set and leaves it as it was.
    ASSERT_TRUE(bert_encode(bert, std::span(inputs).first(1)));
    EXPECT_EQ(bert.work_buffers().kept_floats(), 512u * (6 * 64 + 256));
}

TEST(KeptWorkBuffers, ConcurrentCallsOnOneModelGiveTheirOwnVectors) {
    bert_test::ModelDir bert_dir(bert_test::Shape{.hidden = 32, .heads = 4, .intermediate = 64, .positions = 64});
    bert_dir.write_all();
    const BertModel bert = *BertModel::from_dir(bert_dir.path());
    const qwen_test::TinyShape shape;
    weights_test::TempDir root;
    const std::filesystem::path qwen_dir = qwen_test::write_model(root.path(), shape, qwen_test::random_weights(shape));
    // Batches of different sizes and lengths, so that every call grows or reuses a set.
    std::vector<std::vector<std::string>> batches;
    for (int b = 0; b < 6; ++b) {
        std::vector<std::string> batch;
        for (int t = 0; t <= b; ++t)
            batch.push_back(std::string(5 + 9 * ((b + t) % 6), static_cast<char>('a' + b)) +
                            static_cast<char>('a' + t));
        batches.push_back(std::move(batch));
    }
    std::vector<std::vector<std::vector<float>>> bert_alone, qwen_alone;
    {
        const QwenModel qwen = *QwenModel::load(qwen_dir);
        for (const auto& batch : batches) {
            bert_alone.push_back(*bert_forward(bert, batch));
            qwen_alone.push_back(*qwen_forward_batch(qwen, batch));
        }
    }
    const QwenModel qwen = *QwenModel::load(qwen_dir);  // a fresh memo
    std::vector<int> mismatches(batches.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t th = 0; th < batches.size(); ++th) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 4; ++round) {
                const std::size_t b = (th + round) % batches.size();
                if (bert_forward(bert, batches[b]).value_or(std::vector<std::vector<float>>{}) != bert_alone[b])
                    ++mismatches[th];
                if (round == 0 &&
                    qwen_forward_batch(qwen, batches[b]).value_or(std::vector<std::vector<float>>{}) != qwen_alone[b])
                    ++mismatches[th];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(batches.size(), 0));
}

}  // namespace
}  // namespace vantu

void* operator new(std::size_t size) {
    if (size >= vantu::kLargeAllocation) vantu::large_allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
