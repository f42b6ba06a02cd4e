// Qwen3 forward pass on a small random model (hidden 256, 8 query heads over
// 4 key/value heads of 32, intermediate 768, 4 layers): texts of 16, 64 and
// 256 tokens through the decoder, and a repeated text answered by the memo.

#include <benchmark/benchmark.h>

#include <string>

#include "../inference/tests/qwen3_test_model.hpp"
#include "vantu/inference/qwen3.hpp"

namespace {

using namespace vantu;
using namespace vantu::qwen_test;

struct BenchModel {
    TempDir root;
    QwenModel model;

    static TinyShape shape() {
        TinyShape s;
        s.hidden = 256;
        s.heads = 8;
        s.kv_heads = 4;
        s.head_dim = 32;
        s.intermediate = 768;
        s.layers = 4;
        s.max_positions = 512;
        return s;
    }

    BenchModel() : model(*QwenModel::load(write_model(root.path(), shape(), random_weights(shape())))) {}
};

BenchModel& bench_model() {
    static BenchModel instance;
    return instance;
}

// A text of `tokens` - 1 bytes (the end token makes up the rest) that differs
// from pass to pass in its first bytes, so the memo never answers.
std::string distinct_text(std::size_t tokens, std::uint64_t round) {
    std::string text(tokens - 1, 'a');
    for (std::size_t i = 0; i < 8 && i < text.size(); ++i) text[i] = static_cast<char>('a' + ((round >> (3 * i)) & 7));
    return text;
}

void BM_QwenForward(benchmark::State& state) {
    const QwenModel& model = bench_model().model;
    const auto tokens = static_cast<std::size_t>(state.range(0));
    std::uint64_t round = 0;
    for (auto _ : state) {
        auto out = qwen_forward(model, distinct_text(tokens, round++));
        benchmark::DoNotOptimize(out);
    }
    state.counters["tokens/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QwenForward)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_QwenMemoHit(benchmark::State& state) {
    const QwenModel& model = bench_model().model;
    const std::string text(63, 'm');
    benchmark::DoNotOptimize(qwen_forward(model, text));
    for (auto _ : state) {
        auto out = qwen_forward(model, text);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_QwenMemoHit)->Unit(benchmark::kMicrosecond);

}  // namespace
