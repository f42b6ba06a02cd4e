// AVX-512F form of the matrix product.

#include "vantu/inference/kernel_forms.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <utility>

// The compiler's own 512-bit extract and shuffle intrinsics start from an
// "undefined" register that its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define VANTU_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace vantu::kernels::avx512 {

namespace {

// The sums of up to eight 16-lane accumulators, sum j in lane j (0 in lanes
// past `count`). Each sum is formed the same way whatever its lane: the two
// halves added lane by lane, then ((h0 + h1) + (h2 + h3)) + ((h4 + h5) + (h6 + h7)).
VANTU_AVX512 inline __m256 sums_of_eight(const __m512* acc, int count) {
    __m256 h[8];
    for (int j = 0; j < 8; ++j) {
        h[j] = j < count ? _mm256_add_ps(_mm512_castps512_ps256(acc[j]),
                                         _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[j]), 1)))
                         : _mm256_setzero_ps();
    }
    const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(h[0], h[1]), _mm256_hadd_ps(h[2], h[3]));
    const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(h[4], h[5]), _mm256_hadd_ps(h[6], h[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
}

// C[r][j] = A row r · B row j for an RM × RN tile: one accumulator per
// output over the whole depth, 16 values per step, the last k mod 16 through
// a masked load. An output's value depends on its two rows only, not on the
// tile it falls in.
template <int RM, int RN>
VANTU_AVX512 void dot_tile(const float* a, const float* b, float* c, std::size_t k, std::size_t ldc) {
    __m512 acc[RM][RN];
#pragma GCC unroll 8
    for (int r = 0; r < RM; ++r)
#pragma GCC unroll 8
        for (int j = 0; j < RN; ++j) acc[r][j] = _mm512_setzero_ps();
    std::size_t p = 0;
    for (; p + 16 <= k; p += 16) {
        __m512 bv[RN];
#pragma GCC unroll 8
        for (int j = 0; j < RN; ++j) bv[j] = _mm512_loadu_ps(b + j * k + p);
#pragma GCC unroll 8
        for (int r = 0; r < RM; ++r) {
            const __m512 av = _mm512_loadu_ps(a + r * k + p);
#pragma GCC unroll 8
            for (int j = 0; j < RN; ++j) acc[r][j] = _mm512_fmadd_ps(av, bv[j], acc[r][j]);
        }
    }
    if (p < k) {
        const auto mask = static_cast<__mmask16>((1u << (k - p)) - 1);
        __m512 bv[RN];
#pragma GCC unroll 8
        for (int j = 0; j < RN; ++j) bv[j] = _mm512_maskz_loadu_ps(mask, b + j * k + p);
#pragma GCC unroll 8
        for (int r = 0; r < RM; ++r) {
            const __m512 av = _mm512_maskz_loadu_ps(mask, a + r * k + p);
#pragma GCC unroll 8
            for (int j = 0; j < RN; ++j) acc[r][j] = _mm512_fmadd_ps(av, bv[j], acc[r][j]);
        }
    }
    const __m256i store = _mm256_cmpgt_epi32(_mm256_set1_epi32(RN), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 8
    for (int r = 0; r < RM; ++r) _mm256_maskstore_ps(c + r * ldc, store, sums_of_eight(acc[r], RN));
}

constexpr int kTileRows = 4;
constexpr int kTileCols = 6;
using TileFn = void (*)(const float*, const float*, float*, std::size_t, std::size_t);

template <int RM, std::size_t... J>
constexpr std::array<TileFn, kTileCols> tile_row(std::index_sequence<J...>) {
    return {&dot_tile<RM, static_cast<int>(J) + 1>...};
}

constexpr std::array<std::array<TileFn, kTileCols>, kTileRows> kTiles = {
    tile_row<1>(std::make_index_sequence<kTileCols>{}), tile_row<2>(std::make_index_sequence<kTileCols>{}),
    tile_row<3>(std::make_index_sequence<kTileCols>{}), tile_row<4>(std::make_index_sequence<kTileCols>{})};

}  // namespace

void matmul_block(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n,
                  std::size_t ldc) {
    for (std::size_t i0 = 0; i0 < m; i0 += kTileRows) {
        const std::size_t rows = m - i0 < kTileRows ? m - i0 : kTileRows;
        for (std::size_t j0 = 0; j0 < n; j0 += kTileCols) {
            const std::size_t cols = n - j0 < kTileCols ? n - j0 : kTileCols;
            kTiles[rows - 1][cols - 1](a + i0 * k, b + j0 * k, c + i0 * ldc + j0, k, ldc);
        }
    }
}

}  // namespace vantu::kernels::avx512

#endif
