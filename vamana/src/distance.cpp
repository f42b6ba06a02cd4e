// Squared Euclidean distances with a fixed order of additions: eight running
// sums, one per position in each chunk of eight coordinates, then their sum
// left to right, then the remaining coordinates one by one. Each lane of the
// vector code below is one of the eight sums, so every instruction set gives
// bit-identical results (no fused multiply-add anywhere).

#include <immintrin.h>

#include <algorithm>

#include "detail.hpp"

namespace vantu::vamana_detail {

namespace {

// i is where the caller's vector loop stopped, a multiple of 8. With d = 19 the loop covers 0 to
// 15 and coordinates 16, 17 and 18 are added here; with d below 8 the sums are all zero and
// everything is added here.
float finish_sums(const float* sums, const float* a, const float* b, std::size_t i, std::size_t d) {
    float total = sums[0];
    for (int j = 1; j < 8; ++j) total += sums[j];
    for (; i < d; ++i) {
        const float diff = a[i] - b[i];
        total += diff * diff;
    }
    return total;
}

// lo carries positions 0 to 3 of each chunk and hi positions 4 to 7. Storing them one after the
// other gives finish_sums the same eight sums, in the same order, as one AVX register.
float l2_sse(const float* a, const float* b, std::size_t d) {
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
        lo = _mm_add_ps(lo, _mm_mul_ps(d0, d0));
        hi = _mm_add_ps(hi, _mm_mul_ps(d1, d1));
    }
    float sums[8];
    _mm_storeu_ps(sums, lo);
    _mm_storeu_ps(sums + 4, hi);
    return finish_sums(sums, a, b, i, d);
}

// Loads each part of q once for four rows. A row goes through the same operations as in l2_sse, so
// out[r] equals the single-row result bit for bit.
void l2_four_sse(const float* q, const float* const* rows, std::size_t d, float* out) {
    __m128 lo[4], hi[4];
    for (int r = 0; r < 4; ++r) lo[r] = hi[r] = _mm_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m128 q0 = _mm_loadu_ps(q + i), q1 = _mm_loadu_ps(q + i + 4);
        for (int r = 0; r < 4; ++r) {
            const __m128 d0 = _mm_sub_ps(q0, _mm_loadu_ps(rows[r] + i));
            const __m128 d1 = _mm_sub_ps(q1, _mm_loadu_ps(rows[r] + i + 4));
            lo[r] = _mm_add_ps(lo[r], _mm_mul_ps(d0, d0));
            hi[r] = _mm_add_ps(hi[r], _mm_mul_ps(d1, d1));
        }
    }
    for (int r = 0; r < 4; ++r) {
        float sums[8];
        _mm_storeu_ps(sums, lo[r]);
        _mm_storeu_ps(sums + 4, hi[r]);
        out[r] = finish_sums(sums, q, rows[r], i, d);
    }
}

// The target attribute allows AVX instructions in this function alone, so it may run only on a
// processor that has them; pick_kernels checks that. Multiplication and addition stay separate
// because a fused step rounds once instead of twice and would change the result.
__attribute__((target("avx"))) float l2_avx(const float* a, const float* b, std::size_t d) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
    float sums[8];
    _mm256_storeu_ps(sums, acc);
    return finish_sums(sums, a, b, i, d);
}

// One accumulator per row, each following the steps of l2_avx, so that a distance does not depend
// on whether its row was measured alone or in a group.
__attribute__((target("avx"))) void l2_four_avx(const float* q, const float* const* rows, std::size_t d, float* out) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    std::size_t i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m256 qv = _mm256_loadu_ps(q + i);
        const __m256 d0 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[0] + i));
        const __m256 d1 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[1] + i));
        const __m256 d2 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[2] + i));
        const __m256 d3 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[3] + i));
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
        acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(d2, d2));
        acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(d3, d3));
    }
    float sums[4][8];
    _mm256_storeu_ps(sums[0], acc0);
    _mm256_storeu_ps(sums[1], acc1);
    _mm256_storeu_ps(sums[2], acc2);
    _mm256_storeu_ps(sums[3], acc3);
    for (int r = 0; r < 4; ++r) out[r] = finish_sums(sums[r], q, rows[r], i, d);
}

// The four-row kernel that stops early once each row's running total is
// known to exceed `bound`. Adding a square (never negative) to a running sum
// never lowers it, so the eight sums so far, added in the fixed order, never
// exceed the final distance: when all four exceed the bound, so do the four
// distances, and those lower bounds are returned instead.
__attribute__((target("avx"))) void l2_four_bounded_avx(const float* q, const float* const* rows, std::size_t d,
                                                        float bound, float* out) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    float sums[4][8];
    std::size_t i = 0;
    // A check stores four registers and adds up 32 values, so it is made once per 128 coordinates
    // rather than after each chunk.
    constexpr std::size_t check_every = 128;
    while (i + 8 <= d) {
        // Stops at the next check or at the last full chunk, whichever is nearer. With d = 300 the
        // stops are 128, 256 and 296.
        const std::size_t stop = std::min(d - d % 8, i + check_every);
        for (; i < stop; i += 8) {
            const __m256 qv = _mm256_loadu_ps(q + i);
            const __m256 d0 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[0] + i));
            const __m256 d1 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[1] + i));
            const __m256 d2 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[2] + i));
            const __m256 d3 = _mm256_sub_ps(qv, _mm256_loadu_ps(rows[3] + i));
            acc[0] = _mm256_add_ps(acc[0], _mm256_mul_ps(d0, d0));
            acc[1] = _mm256_add_ps(acc[1], _mm256_mul_ps(d1, d1));
            acc[2] = _mm256_add_ps(acc[2], _mm256_mul_ps(d2, d2));
            acc[3] = _mm256_add_ps(acc[3], _mm256_mul_ps(d3, d3));
        }
        // No full chunk is left, so the final sums below are taken without another check.
        if (i + 8 > d) break;
        bool all_beyond = true;
        float partial[4];
        for (int r = 0; r < 4; ++r) {
            _mm256_storeu_ps(sums[r], acc[r]);
            partial[r] = sums[r][0];
            for (int j = 1; j < 8; ++j) partial[r] += sums[r][j];
            // The rows advance together, so a single row still within the bound keeps all four
            // going. A NaN total compares false and also prevents the early stop.
            all_beyond = all_beyond && partial[r] > bound;
        }
        if (all_beyond) {
            // These values exceed the bound but may lie below the true distances, so a caller may
            // use them only to see that the bound was passed.
            for (int r = 0; r < 4; ++r) out[r] = partial[r];
            return;
        }
    }
    for (int r = 0; r < 4; ++r) {
        _mm256_storeu_ps(sums[r], acc[r]);
        out[r] = finish_sums(sums[r], q, rows[r], i, d);
    }
}

// Ignores the bound and finishes each distance, which the contract of l2_many_bounded allows.
void l2_four_bounded_sse(const float* q, const float* const* rows, std::size_t d, float, float* out) {
    l2_four_sse(q, rows, d, out);
}

// The three kernels are chosen as one set, so single rows and groups of four run on the same
// instruction set.
struct Kernels {
    float (*one)(const float*, const float*, std::size_t);
    void (*four)(const float*, const float* const*, std::size_t, float*);
    void (*four_bounded)(const float*, const float* const*, std::size_t, float, float*);
};

Kernels pick_kernels() {
    // kernels is filled during static initialisation, so the processor data is set up explicitly
    // before it is queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? Kernels{l2_avx, l2_four_avx, l2_four_bounded_avx}
                                         : Kernels{l2_sse, l2_four_sse, l2_four_bounded_sse};
}

// Distances must not be taken in another source file's static initialisers, since those may run
// before this one.
const Kernels kernels = pick_kernels();

}  // namespace

float l2(const float* a, const float* b, std::size_t d) { return kernels.one(a, b, d); }

// Takes rows in fours and the rest singly: 10 rows make two groups, then rows 8 and 9 alone. Both
// paths give equal results, so the grouping doesn't show in out.
void l2_many(const float* q, const float* const* rows, std::size_t count, std::size_t d, float* out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) kernels.four(q, rows + r, d, out + r);
    for (; r < count; ++r) out[r] = kernels.one(q, rows[r], d);
}

// Only full groups of four can stop early; leftover rows get their exact distance.
// robust_prune_into passes at most four rows a call, so a block of one to three is always
// finished.
void l2_many_bounded(const float* q, const float* const* rows, std::size_t count, std::size_t d, float bound,
                     float* out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) kernels.four_bounded(q, rows + r, d, bound, out + r);
    for (; r < count; ++r) out[r] = kernels.one(q, rows[r], d);
}

}  // namespace vantu::vamana_detail
