// Numeric kernels on BERT-small shapes (hidden 384, intermediate 1536,
// 12 heads, 128 tokens): vector forms against their scalar twins.
// The FLOP/s counter counts a multiply-add as two operations.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vantu/inference/cpu_features.hpp"
#include "vantu/inference/kernel_forms.hpp"
#include "vantu/inference/kernels.hpp"

namespace {

using namespace vantu;

std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

bool vector_ok(benchmark::State& state, bool needs_avx512 = false) {
    const CpuFeatures& f = CpuFeatures::get();
    const bool ok = needs_avx512 ? f.avx512f && f.fma : f.avx2 && f.fma;
    if (!ok) state.SkipWithError("processor lacks the vector form's features");
    return ok;
}

void set_flops(benchmark::State& state, double flops_per_iteration) {
    state.counters["FLOP/s"] = benchmark::Counter(flops_per_iteration, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::kIs1000);
}

// Arguments: m, k, n. B is packed once, as a model's weights are at load;
// product(a, b, c, m) runs one product.
template <typename Product>
void time_product(benchmark::State& state, Product&& product) {
    const auto m = static_cast<std::size_t>(state.range(0));
    const auto k = static_cast<std::size_t>(state.range(1));
    const auto n = static_cast<std::size_t>(state.range(2));
    const auto a = random_values(m * k, 1);
    const auto b = kernels::PackedMatrix::from_rows(random_values(n * k, 2), n, k, k);
    std::vector<float> c(m * n);
    for (auto _ : state) {
        product(a, b, c, m);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    set_flops(state, 2.0 * double(m) * double(k) * double(n));
}

void run_matmul(benchmark::State& state, const kernels::TileForm& form) {
    time_product(state, [&](const std::vector<float>& a, const kernels::PackedMatrix& b, std::vector<float>& c,
                            std::size_t m) {
        kernels::packed_product(form, a.data(), b.depth(), b, c.data(), b.outputs(), m);
    });
}

void BM_MatmulScalar(benchmark::State& state) { run_matmul(state, kernels::scalar::tile_form()); }
void BM_MatmulAvx2(benchmark::State& state) {
    if (vector_ok(state)) run_matmul(state, kernels::avx2::tile_form());
}
void BM_MatmulAvx512(benchmark::State& state) {
    if (vector_ok(state, true)) run_matmul(state, kernels::avx512::tile_form());
}

// Feed-forward up and down projections and the attention output projection;
// a single token against a projection, and a short attention-sized product.
#define MATMUL_SHAPES            \
    Args({128, 384, 1536})       \
        ->Args({128, 1536, 384}) \
        ->Args({1024, 384, 1536}) \
        ->Args({1024, 1536, 384}) \
        ->Args({16, 384, 1536})   \
        ->Args({512, 384, 1536})  \
        ->Args({128, 384, 384})  \
        ->Args({1, 384, 1536})   \
        ->Args({1, 1536, 384})   \
        ->Args({16, 64, 128})
BENCHMARK(BM_MatmulScalar)->MATMUL_SHAPES;
BENCHMARK(BM_MatmulAvx2)->MATMUL_SHAPES;
BENCHMARK(BM_MatmulAvx512)->MATMUL_SHAPES;

template <bool Vector>
void BM_LayerNorm(benchmark::State& state) {
    if (Vector && !vector_ok(state)) return;
    const std::size_t rows = 128, hidden = 384;
    const auto x0 = random_values(rows * hidden, 3);
    const auto gamma = random_values(hidden, 4);
    const auto beta = random_values(hidden, 5);
    auto x = x0;
    for (auto _ : state) {
        (Vector ? kernels::avx2::layer_norm : kernels::scalar::layer_norm)(x.data(), rows, gamma.data(), beta.data(),
                                                                           hidden, 1e-12f);
        benchmark::ClobberMemory();
    }
    // Sum, squared deviations, and the scale-and-shift: about 8 operations per value.
    set_flops(state, 8.0 * rows * hidden);
}
BENCHMARK(BM_LayerNorm<false>)->Name("BM_LayerNormScalar");
BENCHMARK(BM_LayerNorm<true>)->Name("BM_LayerNormAvx2");

template <bool Vector>
void BM_Softmax(benchmark::State& state) {
    if (Vector && !vector_ok(state)) return;
    const std::size_t heads = 12, seq = 128;
    const auto scores0 = random_values(heads * seq * seq, 6);
    auto scores = scores0;
    for (auto _ : state) {
        state.PauseTiming();
        scores = scores0;
        state.ResumeTiming();
        (Vector ? kernels::avx2::softmax : kernels::scalar::softmax)(scores.data(), heads * seq, seq);
        benchmark::ClobberMemory();
    }
    // Maximum, subtract, clamp (2), exponential (2), sum, scale: about 8 operations per value.
    set_flops(state, 8.0 * heads * seq * seq);
}
BENCHMARK(BM_Softmax<false>)->Name("BM_SoftmaxScalar");
BENCHMARK(BM_Softmax<true>)->Name("BM_SoftmaxAvx2");

template <bool Vector>
void BM_Gelu(benchmark::State& state) {
    if (Vector && !vector_ok(state)) return;
    const std::size_t n = 128 * 1536;
    const auto x0 = random_values(n, 7);
    auto x = x0;
    for (auto _ : state) {
        state.PauseTiming();
        x = x0;
        state.ResumeTiming();
        (Vector ? kernels::avx2::gelu_erf : kernels::scalar::gelu_erf)(x.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Gelu<false>)->Name("BM_GeluScalar");
BENCHMARK(BM_Gelu<true>)->Name("BM_GeluAvx2");

// The public entry point, which picks the form for this processor and
// spreads large products over the compute pool.
void BM_MatmulDispatch(benchmark::State& state) {
    time_product(state, [](const std::vector<float>& a, const kernels::PackedMatrix& b, std::vector<float>& c,
                           std::size_t m) { kernels::matmul(a, b.depth(), b, c, b.outputs(), m); });
}
BENCHMARK(BM_MatmulDispatch)->MATMUL_SHAPES;

}  // namespace
