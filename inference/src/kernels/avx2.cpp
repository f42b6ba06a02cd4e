// AVX2 + FMA forms of the numeric kernels. Only these functions use the
// extended instructions; the library itself is built for the baseline
// processor, and callers run them only when CpuFeatures allows.

#include "vantu/inference/kernel_forms.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kernel_math.hpp"

// The attribute enables the instructions for one function at a time. Code marked VANTU_AVX2_ONLY
// must not use a fused multiply-add or call a VANTU_AVX2 helper, or it would fault on a processor
// without FMA; the reverse is fine.
#define VANTU_AVX2 __attribute__((target("avx2,fma")))
// For the forms that the dispatcher also runs on processors without FMA.
#define VANTU_AVX2_ONLY __attribute__((target("avx2")))

namespace vantu::kernels::avx2 {

namespace {

// Lane i + 4 onto lane i, then (0 + 1) + (2 + 3).
VANTU_AVX2_ONLY inline float reduce_add(__m256 v) {
    // For lanes 1 to 8, q is 6 8 10 12, odd is 8 8 12 12, and pairs is 14 16 22 24; upper brings
    // 22 down to lane 0, and 14 + 22 gives 36.
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 odd = _mm_movehdup_ps(q);    // q1 q1 q3 q3
    const __m128 pairs = _mm_add_ps(q, odd);  // q0+q1 . q2+q3 .
    const __m128 upper = _mm_movehl_ps(odd, pairs);
    return _mm_cvtss_f32(_mm_add_ss(pairs, upper));
}

VANTU_AVX2_ONLY inline float reduce_max(__m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    float m = lanes[0];
    // A NaN in lanes 1 to 7 fails the comparison and is passed over.
    for (int i = 1; i < 8; ++i) m = lanes[i] > m ? lanes[i] : m;
    return m;
}

// Sum of the four accumulators of a 32-value block loop: (a0 + a1) + (a2 + a3).
VANTU_AVX2 inline float reduce_four(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    // Float addition is not associative, so another grouping would change the last bits of the
    // results.
    return reduce_add(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

// Sum of x over a row: four 8-lane accumulators over blocks of 32, the rest singly.
VANTU_AVX2 float row_sum(const float* x, std::size_t n) {
    float sum = 0.0f;
    std::size_t i = 0;
    if (n >= 32) {
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        for (; i + 32 <= n; i += 32) {
            s0 = _mm256_add_ps(s0, _mm256_loadu_ps(x + i));
            s1 = _mm256_add_ps(s1, _mm256_loadu_ps(x + i + 8));
            s2 = _mm256_add_ps(s2, _mm256_loadu_ps(x + i + 16));
            s3 = _mm256_add_ps(s3, _mm256_loadu_ps(x + i + 24));
        }
        sum = reduce_four(s0, s1, s2, s3);
    }
    for (; i < n; ++i) sum += x[i];
    return sum;
}

// Sum of (x - mean)² over a row, blocked like row_sum.
VANTU_AVX2 float row_squared_deviation(const float* x, std::size_t n, float mean) {
    float sum = 0.0f;
    std::size_t i = 0;
    if (n >= 32) {
        const __m256 vm = _mm256_set1_ps(mean);
        __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (; i + 32 <= n; i += 32) {
            for (int l = 0; l < 4; ++l) {
                const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8 * l), vm);
                s[l] = _mm256_add_ps(s[l], _mm256_mul_ps(d, d));
            }
        }
        sum = reduce_four(s[0], s[1], s[2], s[3]);
    }
    for (; i < n; ++i) {
        const float d = x[i] - mean;
        sum += d * d;
    }
    return sum;
}

// R rows × one panel of 16 outputs: two 8-lane accumulators per row, one
// fused multiply-add per output and depth step, in depth order.
template <int R>
VANTU_AVX2 void panel_tile_rows(const float* a, std::size_t lda, const float* b, float* c, std::size_t ldc,
                                std::size_t depth, bool accumulate) {
    // With R = 6 the accumulators fill 12 of the 16 vector registers, and b0, b1 and av take three
    // more; a seventh row would spill to memory.
    __m256 acc[R][2];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        // Without accumulate C is not read, so it may hold anything on entry.
        acc[r][0] = accumulate ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
        acc[r][1] = accumulate ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
    }
    const float* rows[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) rows[r] = a + r * lda;
#pragma GCC unroll 2
    for (std::size_t p = 0; p < depth; ++p) {
        // The packed panel stores 16 floats per depth step, one for each output. These are aligned
        // loads, so b must lie on a 32-byte boundary.
        const __m256 b0 = _mm256_load_ps(b + p * 16);
        const __m256 b1 = _mm256_load_ps(b + p * 16 + 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            // One value of A, at row r and depth p, is spread over all lanes and multiplies the 16
            // outputs' weights for that depth.
            const __m256 av = _mm256_broadcast_ss(rows[r] + p);
            acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        // Writes 16 floats per row whatever the caller needs, which is why panel_tile gives
        // narrower panels a buffer of their own.
        _mm256_storeu_ps(c + r * ldc, acc[r][0]);
        _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
    }
}

constexpr int kPanelTileRows = 6;
using PanelRowsFn = void (*)(const float*, std::size_t, const float*, float*, std::size_t, std::size_t, bool);
// Entry i handles i + 1 rows, so rows must be 1 to 6; zero would index before the table.
constexpr std::array<PanelRowsFn, kPanelTileRows> kPanelRows = {&panel_tile_rows<1>, &panel_tile_rows<2>,
                                                                &panel_tile_rows<3>, &panel_tile_rows<4>,
                                                                &panel_tile_rows<5>, &panel_tile_rows<6>};

// A panel with fewer than 16 outputs left runs on a copy of its tile of C.
void panel_tile(const float* a, std::size_t lda, const float* b, std::size_t /*panel_stride*/, float* c,
                std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t depth, bool accumulate) {
    if (cols == 16) return kPanelRows[rows - 1](a, lda, b, c, ldc, depth, accumulate);
    float tile[kPanelTileRows * 16] = {};
    // The old values matter only when accumulating. With rows = 2 and cols = 5, five floats go to
    // tile offsets 0 and 16, and the other columns stay zero.
    for (std::size_t r = 0; accumulate && r < rows; ++r) std::copy_n(c + r * ldc, cols, tile + r * 16);
    kPanelRows[rows - 1](a, lda, b, tile, 16, depth, accumulate);
    // Only the first cols values of each row go back, so memory past the right edge of C is not
    // written.
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(tile + r * 16, cols, c + r * ldc);
}

}  // namespace

TileForm tile_form() { return {&panel_tile, kPanelTileRows, 1}; }

VANTU_AVX2 void layer_norm(float* x, std::size_t rows, const float* gamma, const float* beta, std::size_t hidden,
                           float eps) {
    const float inv_n = 1.0f / static_cast<float>(hidden);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * hidden;
        const float mean = row_sum(row, hidden) * inv_n;
        const float var = row_squared_deviation(row, hidden, mean) * inv_n;
        // The variance is divided by hidden, not hidden - 1. eps sits inside the root so that a
        // row of equal values does not divide by zero: it scales to 0 and comes out as beta.
        const float inv = 1.0f / std::sqrt(var + eps);
        const __m256 vm = _mm256_set1_ps(mean);
        const __m256 vi = _mm256_set1_ps(inv);
        std::size_t i = 0;
        for (; i + 8 <= hidden; i += 8) {
            const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + i), vm), vi);
            _mm256_storeu_ps(row + i, _mm256_fmadd_ps(scaled, _mm256_loadu_ps(gamma + i), _mm256_loadu_ps(beta + i)));
        }
        // A fused multiply-add here too, so the last values are rounded once at this step, like
        // those in the vector lanes.
        for (; i < hidden; ++i) row[i] = __builtin_fmaf((row[i] - mean) * inv, gamma[i], beta[i]);
    }
}

// Divides by the root mean square without subtracting a mean or adding a bias. With gamma 1 and a
// negligible eps, the row 3, 4 has squares 25 and mean 12.5, so it becomes about 0.849 and 1.131.
VANTU_AVX2_ONLY void rms_norm(float* x, std::size_t rows, const float* gamma, std::size_t hidden, float eps) {
    const float inv_n = 1.0f / static_cast<float>(hidden);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * hidden;
        __m256 acc = _mm256_setzero_ps();
        std::size_t i = 0;
        for (; i + 8 <= hidden; i += 8) {
            const __m256 v = _mm256_loadu_ps(row + i);
            acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
        }
        float squares = reduce_add(acc);
        for (; i < hidden; ++i) squares += row[i] * row[i];
        const float inv = 1.0f / std::sqrt(squares * inv_n + eps);
        const __m256 vi = _mm256_set1_ps(inv);
        // Starts over from the first value: the scale depends on the whole row, so nothing could
        // be written during the first pass.
        for (i = 0; i + 8 <= hidden; i += 8) {
            _mm256_storeu_ps(row + i,
                             _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(row + i), vi), _mm256_loadu_ps(gamma + i)));
        }
        for (; i < hidden; ++i) row[i] = row[i] * inv * gamma[i];
    }
}

namespace {

// detail::exp_accurate on eight lanes, with the same operations in the same order.
VANTU_AVX2_ONLY inline __m256 exp8(__m256 x) {
    // The exponent bits built at the end hold only a limited range of n, so x is clamped first. A
    // NaN becomes the lower bound, because the max instruction returns its second operand then;
    // swapping the operands would let it through.
    x = _mm256_max_ps(x, _mm256_set1_ps(detail::kExpLow));
    x = _mm256_min_ps(x, _mm256_set1_ps(detail::kExpHigh));
    // Splits x into n times ln 2 plus a small remainder r. For x = 1, n is 1 and r about 0.307;
    // e^r is about 1.359, and doubling it gives 2.718.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(detail::kLog2e)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, the larger first, so that r keeps bits which a single
    // rounded product would lose.
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(detail::kLn2High)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(detail::kLn2Low)));
    __m256 p = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(detail::kExpP0), r), _mm256_set1_ps(detail::kExpP1));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(detail::kExpP2));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(detail::kExpP3));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(detail::kExpP4));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(detail::kExpP5));
    const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, _mm256_mul_ps(r, r)), r), _mm256_set1_ps(1.0f));
    // Builds 2^n directly as a float by placing n + 127 in the exponent field: n = 1 gives 128
    // shifted by 23, which is 2.0.
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
}

// Uses the identity (1 + tanh u) / 2 = 1 / (1 + e^(-2u)), so one exponential and one division
// replace a tanh. At u = 0 the divisor is 2 and the result x / 2.
VANTU_AVX2_ONLY inline __m256 gelu_tanh8(__m256 x) {
    const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(x, x), x);
    const __m256 inner = _mm256_add_ps(x, _mm256_mul_ps(_mm256_set1_ps(detail::kGeluCubic), cube));
    const __m256 u = _mm256_mul_ps(_mm256_set1_ps(detail::kGeluScale), inner);
    const __m256 e = exp8(_mm256_mul_ps(_mm256_set1_ps(-2.0f), u));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// detail::erfc_polynomial on eight lanes.
VANTU_AVX2 inline __m256 erfc_polynomial8(__m256 t) {
    // Neighbouring coefficients are paired and the pairs joined by powers of t, which gives a
    // shorter chain of dependent steps than taking the ten coefficients one after another.
    const __m256 t2 = _mm256_mul_ps(t, t);
    const __m256 t4 = _mm256_mul_ps(t2, t2);
    const __m256 t8 = _mm256_mul_ps(t4, t4);
    const __m256 p01 = _mm256_fmadd_ps(_mm256_set1_ps(detail::kErfc[1]), t, _mm256_set1_ps(detail::kErfc[0]));
    const __m256 p23 = _mm256_fmadd_ps(_mm256_set1_ps(detail::kErfc[3]), t, _mm256_set1_ps(detail::kErfc[2]));
    const __m256 p45 = _mm256_fmadd_ps(_mm256_set1_ps(detail::kErfc[5]), t, _mm256_set1_ps(detail::kErfc[4]));
    const __m256 p67 = _mm256_fmadd_ps(_mm256_set1_ps(detail::kErfc[7]), t, _mm256_set1_ps(detail::kErfc[6]));
    const __m256 p89 = _mm256_fmadd_ps(_mm256_set1_ps(detail::kErfc[9]), t, _mm256_set1_ps(detail::kErfc[8]));
    const __m256 low = _mm256_fmadd_ps(_mm256_fmadd_ps(p67, t2, p45), t4, _mm256_fmadd_ps(p23, t2, p01));
    return _mm256_fmadd_ps(p89, t8, low);
}

VANTU_AVX2 inline __m256 gelu_erf8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    // Clears the sign bit, so z is |x| / √2 and the erfc approximation sees no negative argument;
    // the sign comes back in through the blend at the end.
    const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(detail::kInvSqrt2));
    // Maps z from 0 upward into the range from 1 down towards 0, where the polynomial is
    // evaluated.
    const __m256 t = _mm256_div_ps(one, _mm256_add_ps(one, _mm256_mul_ps(half, z)));
    const __m256 p = erfc_polynomial8(t);
    const __m256 half_erfc = _mm256_mul_ps(half, _mm256_mul_ps(t, exp8(_mm256_sub_ps(p, _mm256_mul_ps(z, z)))));
    const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    // half_erfc is the normal tail beyond |x|. Negative x uses it directly and the others use 1
    // minus it: the tail at 1 is about 0.1587, so x = -1 gives -0.1587 and x = 1 gives 0.8413.
    return _mm256_mul_ps(x, _mm256_blendv_ps(_mm256_sub_ps(one, half_erfc), half_erfc, negative));
}

VANTU_AVX2_ONLY inline __m256 silu8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // Flipping the sign bit negates x, so this is e^(-x) and the result is x / (1 + e^(-x)).
    const __m256 e = exp8(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)));
    return _mm256_mul_ps(x, _mm256_div_ps(one, _mm256_add_ps(e, one)));
}

}  // namespace

VANTU_AVX2_ONLY void gelu_tanh(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu_tanh8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = detail::gelu_tanh(x[i]);
}

VANTU_AVX2 void gelu_erf(float* x, std::size_t n) {
    std::size_t i = 0;
    // Two vectors a step, so that the processor interleaves their long chains.
    for (; i + 16 <= n; i += 16) {
        const __m256 a = gelu_erf8(_mm256_loadu_ps(x + i));
        const __m256 b = gelu_erf8(_mm256_loadu_ps(x + i + 8));
        _mm256_storeu_ps(x + i, a);
        _mm256_storeu_ps(x + i + 8, b);
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu_erf8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = detail::gelu_erf(x[i]);
}

VANTU_AVX2_ONLY void softmax_row(float* row, std::size_t len, float scale) {
    if (len == 0) return;
    std::size_t i = 0;
    // A factor of 1 would change nothing, so softmax skips this pass over the row.
    if (scale != 1.0f) {
        const __m256 vs = _mm256_set1_ps(scale);
        for (; i + 8 <= len; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), vs));
        for (; i < len; ++i) row[i] *= scale;
    }
    float max = -std::numeric_limits<float>::infinity();
    i = 0;
    if (len >= 8) {
        __m256 vmax = _mm256_set1_ps(max);
        // The running maximum is the second operand, which the instruction returns when a lane is
        // NaN, so NaN scores are passed over here as in the scalar loop below.
        for (; i + 8 <= len; i += 8) vmax = _mm256_max_ps(_mm256_loadu_ps(row + i), vmax);
        max = reduce_max(vmax);
    }
    for (; i < len; ++i) max = row[i] > max ? row[i] : max;
    const __m256 vm = _mm256_set1_ps(max);
    __m256 vsum = _mm256_setzero_ps();
    i = 0;
    for (; i + 8 <= len; i += 8) {
        // Subtracting the maximum makes the largest exponent 0, so nothing overflows. Scores 1000
        // and 1001 become about 0.368 and 1, then 0.269 and 0.731 after the division by their sum.
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), vm));
        _mm256_storeu_ps(row + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    float sum = reduce_add(vsum);
    for (; i < len; ++i) {
        row[i] = detail::exp_accurate(row[i] - max);
        sum += row[i];
    }
    // Also false for a NaN sum; the row then keeps its exponentials undivided.
    if (sum > 0.0f) {
        const float inv = 1.0f / sum;
        const __m256 vi = _mm256_set1_ps(inv);
        for (i = 0; i + 8 <= len; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), vi));
        for (; i < len; ++i) row[i] *= inv;
    }
}

// Each row of seq scores is normalised by itself, with no scaling beforehand.
VANTU_AVX2_ONLY void softmax(float* scores, std::size_t rows, std::size_t seq) {
    for (std::size_t r = 0; r < rows; ++r) softmax_row(scores + r * seq, seq, 1.0f);
}

VANTU_AVX2_ONLY void silu_inplace(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, silu8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = detail::silu(x[i]);
}

VANTU_AVX2_ONLY void mul_inplace(float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(a + i, _mm256_mul_ps(_mm256_loadu_ps(b + i), _mm256_loadu_ps(a + i)));
        _mm256_storeu_ps(a + i + 8, _mm256_mul_ps(_mm256_loadu_ps(b + i + 8), _mm256_loadu_ps(a + i + 8)));
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(a + i, _mm256_mul_ps(_mm256_loadu_ps(b + i), _mm256_loadu_ps(a + i)));
    // A half-width step leaves at most three values for the scalar loop: n = 30 splits into 16, 8,
    // 4 and 2.
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(a + i, _mm_mul_ps(_mm_loadu_ps(b + i), _mm_loadu_ps(a + i)));
    for (; i < n; ++i) a[i] = b[i] * a[i];
}

VANTU_AVX2 void mean_pool(float* out, const float* rows, const std::uint32_t* mask, std::size_t seq_len,
                          std::size_t hidden) {
    // Clears out before any row is read, so out must not overlap rows.
    for (std::size_t i = 0; i < hidden; ++i) out[i] = 0.0f;
    std::size_t count = 0;
    for (std::size_t s = 0; s < seq_len; ++s) {
        // The mask only selects and does not weight: any nonzero value counts the row once. Rows
        // (1, 2), (3, 4) and (9, 9) with mask 1, 1, 0 give (2, 3).
        if (mask[s] == 0) continue;
        ++count;
        const float* row = rows + s * hidden;
        std::size_t i = 0;
        for (; i + 8 <= hidden; i += 8)
            _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_loadu_ps(row + i)));
        for (; i < hidden; ++i) out[i] += row[i];
    }
    // With every row masked out the result stays all zeros instead of dividing by zero.
    if (count == 0) return;
    const float inv = 1.0f / static_cast<float>(count);
    const __m256 vi = _mm256_set1_ps(inv);
    std::size_t i = 0;
    for (; i + 8 <= hidden; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), vi));
    for (; i < hidden; ++i) out[i] *= inv;
}

VANTU_AVX2 void l2_normalize(float* x, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    // Takes two blocks of 32 per step, so up to 63 values remain. For n = 100 one step covers 64,
    // four single vectors cover 32, and the last 4 go singly.
    for (; i + 64 <= n; i += 64) {
        for (std::size_t block = i; block < i + 64; block += 32) {
            const __m256 v0 = _mm256_loadu_ps(x + block);
            const __m256 v1 = _mm256_loadu_ps(x + block + 8);
            const __m256 v2 = _mm256_loadu_ps(x + block + 16);
            const __m256 v3 = _mm256_loadu_ps(x + block + 24);
            s0 = _mm256_fmadd_ps(v0, v0, s0);
            s1 = _mm256_fmadd_ps(v1, v1, s1);
            s2 = _mm256_fmadd_ps(v2, v2, s2);
            s3 = _mm256_fmadd_ps(v3, v3, s3);
        }
    }
    float squares = reduce_four(s0, s1, s2, s3);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        squares += reduce_add(_mm256_mul_ps(v, v));
    }
    for (; i < n; ++i) squares += x[i] * x[i];
    // Written as a negation so that a NaN sum returns as well as a zero one; the vector is then
    // left as it was. Otherwise 3, 4 becomes 0.6, 0.8.
    if (!(squares > 0.0f)) return;
    const float inv = 1.0f / std::sqrt(squares);
    const __m256 vi = _mm256_set1_ps(inv);
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vi));
    for (; i < n; ++i) x[i] *= inv;
}

}  // namespace vantu::kernels::avx2

#else

// Other processors have no vector forms; the dispatcher never selects them.
namespace vantu::kernels::avx2 {
// Hands out the scalar form, so that code naming this function still builds and links on these
// processors.
TileForm tile_form() { return scalar::tile_form(); }
}  // namespace vantu::kernels::avx2

#endif
