#pragma once

// Element formulas shared by the scalar forms and the tails of the vector forms,
// so that an element gives the same value wherever it falls.

#include <bit>
#include <cmath>
#include <cstdint>

namespace vantu::kernels::detail {

// The exponential: x clamped to [kExpLow, kExpHigh], n = round(x / ln 2),
// r = x - n·ln 2 in two parts, a degree-7 polynomial for eʳ, scaled by 2ⁿ
// through the exponent bits. Relative error about 1e-7 (1 to 2 units in the
// last place). Plain multiplies and adds only, so the vector forms give the
// same bits lane by lane.
inline constexpr float kExpLow = -87.3f;
inline constexpr float kExpHigh = 88.0f;
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2High = 0.693359375f;
inline constexpr float kLn2Low = -2.12194440e-4f;
inline constexpr float kExpP0 = 1.9875691500e-4f;
inline constexpr float kExpP1 = 1.3981999507e-3f;
inline constexpr float kExpP2 = 8.3334519073e-3f;
inline constexpr float kExpP3 = 4.1665795894e-2f;
inline constexpr float kExpP4 = 1.6666665459e-1f;
inline constexpr float kExpP5 = 5.0000001201e-1f;

inline float exp_accurate(float x) {
    x = x > kExpLow ? x : kExpLow;  // a NaN becomes the low bound
    x = x < kExpHigh ? x : kExpHigh;
    const float n = std::nearbyint(x * kLog2e);
    float r = x - n * kLn2High;
    r = r - n * kLn2Low;
    float p = kExpP0 * r + kExpP1;
    p = p * r + kExpP2;
    p = p * r + kExpP3;
    p = p * r + kExpP4;
    p = p * r + kExpP5;
    const float y = p * (r * r) + r + 1.0f;
    const auto scale = std::bit_cast<float>(static_cast<std::int32_t>((static_cast<std::int32_t>(n) + 127) << 23));
    return y * scale;
}

// GELU, tanh form: 0.5·x·(1 + tanh(u)) with u = √(2/π)·(x + 0.044715·x³),
// written as x / (1 + e^(-2u)).
inline constexpr float kGeluScale = 0.7978845608f;  // sqrt(2 / pi)
inline constexpr float kGeluCubic = 0.044715f;
inline float gelu_tanh(float x) {
    const float u = kGeluScale * (x + kGeluCubic * (x * x * x));
    return x / (1.0f + exp_accurate(-2.0f * u));
}

// GELU, erf form: x·Φ(x) with Φ(x) = erfc(-x / √2) / 2 and erfc of |z| from a
// rational-exponential fit (relative error below 1.2e-7 everywhere). Its
// polynomial in t is summed in pairs of terms, pairs of pairs and so on, with
// fused multiply-adds, so that the steps of one value do not wait on each other.
inline constexpr float kInvSqrt2 = 0.70710678118654752f;
inline constexpr float kErfc[10] = {-1.26551223f, 1.00002368f,  0.37409196f, 0.09678418f,  -0.18628806f,
                                    0.27886807f,  -1.13520398f, 1.48851587f, -0.82215223f, 0.17087277f};
inline float erfc_polynomial(float t) {
    const float t2 = t * t;
    const float t4 = t2 * t2;
    const float t8 = t4 * t4;
    const float p01 = std::fma(kErfc[1], t, kErfc[0]);
    const float p23 = std::fma(kErfc[3], t, kErfc[2]);
    const float p45 = std::fma(kErfc[5], t, kErfc[4]);
    const float p67 = std::fma(kErfc[7], t, kErfc[6]);
    const float p89 = std::fma(kErfc[9], t, kErfc[8]);
    const float low = std::fma(std::fma(p67, t2, p45), t4, std::fma(p23, t2, p01));
    return std::fma(p89, t8, low);
}
inline float gelu_erf(float x) {
    const float z = std::fabs(x) * kInvSqrt2;
    const float t = 1.0f / (1.0f + 0.5f * z);
    const float p = erfc_polynomial(t);
    const float half_erfc = 0.5f * (t * exp_accurate(p - z * z));
    return x * (x < 0.0f ? half_erfc : 1.0f - half_erfc);
}

// x · sigmoid(x).
inline float silu(float x) { return x * (1.0f / (exp_accurate(-x) + 1.0f)); }

}  // namespace vantu::kernels::detail
