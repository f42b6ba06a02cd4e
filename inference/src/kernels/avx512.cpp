// AVX-512F form of the untiled matrix product (matrix-vector and short products).

#include "vantu/inference/kernel_forms.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

// The compiler's own 512-bit extract and shuffle intrinsics start from an
// "undefined" register that its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define VANTU_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace vantu::kernels::avx512 {

namespace {

// Upper half onto lower half (16 to 8 to 4 lanes), then (0 + 2) + (1 + 3).
VANTU_AVX512 inline float reduce_add(__m512 v) {
    const __m256 lower = _mm512_castps512_ps256(v);
    const __m256 upper = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    const __m256 eight = _mm256_add_ps(lower, upper);
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 pairs = _mm_add_ps(q, _mm_movehl_ps(q, q));  // q0+q2, q1+q3
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

VANTU_AVX512 float dot(const float* a, const float* b, std::size_t k) {
    float sum = 0.0f;
    std::size_t p = 0;
    if (k >= 64) {
        __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
        __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
        for (; p + 64 <= k; p += 64) {
            acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p), _mm512_loadu_ps(b + p), acc0);
            acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 16), _mm512_loadu_ps(b + p + 16), acc1);
            acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 32), _mm512_loadu_ps(b + p + 32), acc2);
            acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + p + 48), _mm512_loadu_ps(b + p + 48), acc3);
        }
        sum = reduce_add(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
    }
    for (; p + 16 <= k; p += 16) sum += reduce_add(_mm512_mul_ps(_mm512_loadu_ps(a + p), _mm512_loadu_ps(b + p)));
    for (; p < k; ++p) sum += a[p] * b[p];
    return sum;
}

}  // namespace

VANTU_AVX512 void matmul_small(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) c[i * n + j] = dot(a + i * k, b + j * k, k);
    }
}

}  // namespace vantu::kernels::avx512

#endif
