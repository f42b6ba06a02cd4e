// Shape checks and the choice between the vector and scalar kernel forms.

#include "vantu/inference/kernels.hpp"

#include <algorithm>
#include <string>

#include "vantu/inference/compute_pool.hpp"

#include "kernel_math.hpp"
#include "vantu/inference/cpu_features.hpp"
#include "vantu/inference/kernel_forms.hpp"
#include "vantu/types/log.hpp"

namespace vantu::kernels {

namespace {

// A product is spread over the compute pool in blocks of rows of A and rows
// of B (multiples of every tile size) once it holds this many multiply-adds.
constexpr std::size_t kBlockRows = 96;
constexpr std::size_t kBlockCols = 48;
constexpr unsigned __int128 kParallelMinWork = 1u << 17;

void require(bool ok, const char* message) {
    if (!ok) fatal_invariant(message);
}

// a · b, stopping the process when it does not fit the size type.
std::size_t checked_product(std::size_t a, std::size_t b, const char* message) {
    std::size_t out = 0;
    require(!__builtin_mul_overflow(a, b, &out), message);
    return out;
}

#if defined(__x86_64__)
bool has_avx2_fma() {
    const CpuFeatures& f = CpuFeatures::get();
    return f.avx2 && f.fma;
}
bool has_avx2() { return CpuFeatures::get().avx2; }
bool has_avx512_fma() {
    const CpuFeatures& f = CpuFeatures::get();
    return f.avx512f && f.fma;
}
#define VANTU_PICK(vector_ok, name) ((vector_ok) ? &avx2::name : &scalar::name)
#else
#define VANTU_PICK(vector_ok, name) (&scalar::name)
#endif

// Length of one sequence's block of hidden states, checked against the buffer.
std::size_t pooled_block(std::span<const float> hidden_states, std::size_t seq_len, std::size_t hidden) {
    const std::size_t total =
        checked_product(seq_len, hidden, "seq_len * hidden_size must fit in size_t (pooling shape overflow)");
    require(hidden_states.size() == total, "hidden_states length must match seq_len * hidden_size");
    return total;
}

}  // namespace

namespace {

using BlockForm = void (*)(const float*, const float*, float*, std::size_t, std::size_t, std::size_t, std::size_t);

// The widest form of the block product this processor runs.
BlockForm block_form() {
#if defined(__x86_64__)
    if (has_avx512_fma()) return &avx512::matmul_block;
    if (has_avx2_fma()) return &avx2::matmul_block;
#endif
    return &scalar::matmul_block;
}

}  // namespace

void matmul_local(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m, std::size_t k,
                  std::size_t n) {
    require(a.size() >= checked_product(m, k, "matmul: m * k overflows"), "matmul: A must hold m * k values");
    require(b.size() >= checked_product(n, k, "matmul: n * k overflows"), "matmul: B must hold n * k values");
    require(c.size() >= checked_product(m, n, "matmul: m * n overflows"), "matmul: C must hold m * n values");
    if (m == 0 || n == 0) return;
    block_form()(a.data(), b.data(), c.data(), m, k, n, n);
}

void matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m, std::size_t k,
            std::size_t n) {
    require(a.size() >= checked_product(m, k, "matmul: m * k overflows"), "matmul: A must hold m * k values");
    require(b.size() >= checked_product(n, k, "matmul: n * k overflows"), "matmul: B must hold n * k values");
    require(c.size() >= checked_product(m, n, "matmul: m * n overflows"), "matmul: C must hold m * n values");
    if (m == 0 || n == 0) return;
    const BlockForm form = block_form();
    const float* pa = a.data();
    const float* pb = b.data();
    float* pc = c.data();
    const std::size_t row_blocks = (m + kBlockRows - 1) / kBlockRows;
    const std::size_t col_blocks = (n + kBlockCols - 1) / kBlockCols;
    const bool spread = static_cast<unsigned __int128>(m) * k * n >= kParallelMinWork && row_blocks * col_blocks > 1;
    if (!spread) {
        form(pa, pb, pc, m, k, n, n);
        return;
    }
    compute::parallel_for(row_blocks * col_blocks, [&](std::size_t task) {
        const std::size_t i0 = task / col_blocks * kBlockRows;
        const std::size_t j0 = task % col_blocks * kBlockCols;
        form(pa + i0 * k, pb + j0 * k, pc + i0 * n + j0, std::min(kBlockRows, m - i0), k, std::min(kBlockCols, n - j0),
             n);
    });
}

void layer_norm(std::span<float> x, std::span<const float> gamma, std::span<const float> beta, std::size_t hidden,
                float eps) {
    require(hidden > 0, "hidden must be > 0");
    require(gamma.size() >= hidden, "gamma must hold hidden values");
    require(beta.size() >= hidden, "beta must hold hidden values");
    VANTU_PICK(has_avx2_fma(), layer_norm)(x.data(), x.size() / hidden, gamma.data(), beta.data(), hidden, eps);
}

void rms_norm(std::span<float> x, std::span<const float> gamma, std::size_t hidden, float eps) {
    require(hidden > 0, "hidden must be > 0");
    require(x.size() % hidden == 0, "x.len() must be a multiple of hidden");
    require(gamma.size() == hidden, "gamma.len() must equal hidden");
    VANTU_PICK(has_avx2(), rms_norm)(x.data(), x.size() / hidden, gamma.data(), hidden, eps);
}

void gelu(std::span<float> x, std::size_t n, GeluForm form) {
    require(n <= x.size(), "gelu: x must hold n values");
    if (form == GeluForm::Erf) {
        VANTU_PICK(has_avx2(), gelu_erf)(x.data(), n);
    } else {
        VANTU_PICK(has_avx2(), gelu_tanh)(x.data(), n);
    }
}

void softmax(std::span<float> scores, std::size_t seq, std::size_t heads) {
    const std::size_t rows = checked_product(heads, seq, "softmax: heads * seq overflows");
    require(scores.size() >= checked_product(rows, seq, "softmax: heads * seq * seq overflows"),
            "softmax: scores must hold heads * seq * seq values");
    VANTU_PICK(has_avx2(), softmax)(scores.data(), rows, seq);
}

void softmax_row(std::span<float> row, std::size_t len, float scale) {
    require(len <= row.size(), "softmax_row: row must hold len values");
    VANTU_PICK(has_avx2(), softmax_row)(row.data(), len, scale);
}

void silu_inplace(std::span<float> x, std::size_t n) {
    require(n <= x.size(), "silu: x must hold n values");
    VANTU_PICK(has_avx2(), silu_inplace)(x.data(), n);
}

void mul_inplace(std::span<float> a, std::span<const float> b, std::size_t n) {
    require(n <= a.size() && n <= b.size(), "mul: a and b must hold n values");
    VANTU_PICK(has_avx2(), mul_inplace)(a.data(), b.data(), n);
}

std::vector<float> cls_pool(std::span<const float> hidden_states, std::size_t seq_len, std::size_t hidden) {
    require(seq_len != 0, "seq_len must be non-zero for cls_pool");
    pooled_block(hidden_states, seq_len, hidden);
    return {hidden_states.begin(), hidden_states.begin() + static_cast<std::ptrdiff_t>(hidden)};
}

std::vector<float> mean_pool(std::span<const float> hidden_states, std::span<const std::uint32_t> mask,
                             std::size_t seq_len, std::size_t hidden) {
    pooled_block(hidden_states, seq_len, hidden);
    require(mask.size() == seq_len, "attention_mask length must match seq_len");
    std::vector<float> out(hidden);
    VANTU_PICK(has_avx2_fma(), mean_pool)(out.data(), hidden_states.data(), mask.data(), seq_len, hidden);
    return out;
}

std::vector<float> last_token_pool(std::span<const float> hidden_states, std::span<const std::uint32_t> mask,
                                   std::size_t seq_len, std::size_t hidden) {
    require(mask.size() >= seq_len, "attention_mask must hold seq_len entries");
    std::size_t pos = seq_len == 0 ? 0 : seq_len - 1;
    for (std::size_t s = seq_len; s-- > 0;) {
        if (mask[s] != 0) {
            pos = s;
            break;
        }
    }
    const std::size_t start = checked_product(pos, hidden, "seq_len * hidden_size must fit in size_t");
    require(start <= hidden_states.size() && hidden <= hidden_states.size() - start,
            "hidden_states must hold the pooled row");
    const auto first = hidden_states.begin() + static_cast<std::ptrdiff_t>(start);
    return {first, first + static_cast<std::ptrdiff_t>(hidden)};
}

void l2_normalize(std::span<float> x, std::size_t n) {
    require(n <= x.size(), "l2_normalize: x must hold n values");
    VANTU_PICK(has_avx2_fma(), l2_normalize)(x.data(), n);
}

float exponential(float y) { return detail::exp_accurate(y); }

}  // namespace vantu::kernels
