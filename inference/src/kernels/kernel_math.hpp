#pragma once

// Element formulas shared by the scalar forms and the tails of the vector forms,
// so that an element gives the same value wherever it falls.

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace vantu::kernels::detail {

inline constexpr float kExpLow = -87.0f;
inline constexpr float kExpHigh = 88.0f;
inline constexpr float kExpScale = 12102203.0f;     // 2^23 / ln 2, rounded
inline constexpr float kExpOffset = 1065353216.0f;  // bit pattern of 1.0f

inline constexpr float kGeluScale = 0.7978846f;  // sqrt(2 / pi)
inline constexpr float kGeluCubic = 0.044715f;

// Piecewise-linear eʸ; the float-to-integer conversion truncates toward zero.
inline float fast_exp_truncating(float y) {
    y = y < kExpLow ? kExpLow : (y > kExpHigh ? kExpHigh : y);
    const float v = y * kExpScale + kExpOffset;
#if defined(__x86_64__) || defined(__i386__)
    // The hardware conversion: defined for every input (NaN gives INT32_MIN).
    const std::int32_t bits = _mm_cvtt_ss2si(_mm_set_ss(v));
#else
    const std::int32_t bits = std::isnan(v) ? INT32_MIN : static_cast<std::int32_t>(v);
#endif
    return std::bit_cast<float>(bits);
}

// GELU from x and its inner term x + 0.044715·x³.
inline float gelu_from_inner(float x, float inner) {
    const float u = kGeluScale * inner;
    float tanh_u;
    if (std::fabs(u) >= 10.0f) {
        tanh_u = std::copysign(1.0f, u);
    } else {
        const float t = u * u;
        const float num = u * (135135.0f + t * (17325.0f + t * (378.0f + t)));
        const float den = 135135.0f + t * (62370.0f + t * (3150.0f + 28.0f * t));
        const float r = num / den;
        tanh_u = r < -1.0f ? -1.0f : (r > 1.0f ? 1.0f : r);
    }
    return (0.5f * x) * (1.0f + tanh_u);
}

// x · sigmoid(x) with the C library's expf.
inline float silu(float x) { return x * (1.0f / (::expf(-x) + 1.0f)); }

}  // namespace vantu::kernels::detail
