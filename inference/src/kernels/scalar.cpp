// Scalar forms of the numeric kernels.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel_math.hpp"
#include "vantu/inference/kernel_forms.hpp"

namespace vantu::kernels::scalar {

namespace {

float dot_plain(const float* a, const float* b, std::size_t k) {
    float sum = 0.0f;
    for (std::size_t p = 0; p < k; ++p) sum += a[p] * b[p];
    return sum;
}

// Dot product over `Parts` partial sums: position p goes to partial p mod Parts
// and the tail of k mod Parts to partial 0. Below Parts values it is a plain sum.
template <std::size_t Parts>
float dot_partials(const float* a, const float* b, std::size_t k) {
    if (k < Parts) return dot_plain(a, b, k);
    float s[Parts] = {};
    std::size_t p = 0;
    for (; p + Parts <= k; p += Parts) {
        for (std::size_t l = 0; l < Parts; ++l) s[l] += a[p + l] * b[p + l];
    }
    for (; p < k; ++p) s[0] += a[p] * b[p];
    if constexpr (Parts == 8) return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

void matmul_block(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n,
                  std::size_t ldc) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = dot_partials<4>(a + i * k, b + j * k, k);
    }
}

void layer_norm(float* x, std::size_t rows, const float* gamma, const float* beta, std::size_t hidden, float eps) {
    const float n = static_cast<float>(hidden);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * hidden;
        float sum = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) sum += row[i];
        const float mean = sum / n;
        float squares = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) {
            const float d = row[i] - mean;
            squares += d * d;
        }
        const float inv = 1.0f / std::sqrt(squares / n + eps);
        for (std::size_t i = 0; i < hidden; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
    }
}

void rms_norm(float* x, std::size_t rows, const float* gamma, std::size_t hidden, float eps) {
    const float n = static_cast<float>(hidden);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * hidden;
        float squares = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) squares += row[i] * row[i];
        const float inv = 1.0f / std::sqrt(squares / n + eps);
        for (std::size_t i = 0; i < hidden; ++i) row[i] = row[i] * inv * gamma[i];
    }
}

void gelu_tanh(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = detail::gelu_tanh(x[i]);
}

void gelu_erf(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = detail::gelu_erf(x[i]);
}

void softmax_row(float* row, std::size_t len, float scale) {
    if (len == 0) return;
    if (scale != 1.0f)
        for (std::size_t i = 0; i < len; ++i) row[i] *= scale;
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < len; ++i) max = row[i] > max ? row[i] : max;
    float sum = 0.0f;
    for (std::size_t i = 0; i < len; ++i) {
        row[i] = detail::exp_accurate(row[i] - max);
        sum += row[i];
    }
    if (sum > 0.0f) {
        const float inv = 1.0f / sum;
        for (std::size_t i = 0; i < len; ++i) row[i] *= inv;
    }
}

void softmax(float* scores, std::size_t rows, std::size_t seq) {
    for (std::size_t r = 0; r < rows; ++r) softmax_row(scores + r * seq, seq, 1.0f);
}

void silu_inplace(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = detail::silu(x[i]);
}

void mul_inplace(float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] * a[i];
}

void mean_pool(float* out, const float* rows, const std::uint32_t* mask, std::size_t seq_len, std::size_t hidden) {
    std::fill(out, out + hidden, 0.0f);
    std::size_t count = 0;
    for (std::size_t s = 0; s < seq_len; ++s) {
        if (mask[s] == 0) continue;
        ++count;
        const float* row = rows + s * hidden;
        for (std::size_t i = 0; i < hidden; ++i) out[i] += row[i];
    }
    if (count == 0) return;
    const float inv = 1.0f / static_cast<float>(count);
    for (std::size_t i = 0; i < hidden; ++i) out[i] *= inv;
}

void l2_normalize(float* x, std::size_t n) {
    float squares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) squares += x[i] * x[i];
    if (!(squares > 0.0f)) return;
    const float inv = 1.0f / std::sqrt(squares);
    for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

}  // namespace vantu::kernels::scalar
