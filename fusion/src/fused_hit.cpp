/*
 * Does the saturating fixed-point arithmetic behind the scores and defines the order of hits; no
 * score function here returns INT64_MIN.
 */
#include "vantu/fusion/fused_hit.hpp"

#include <cmath>

namespace vantu {

std::int64_t to_fixed(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value * 4294967296.0);  // halves away from zero
    if (r >= 9223372036854775808.0) return kFixedMax;
    if (r <= -9223372036854775808.0) return -kFixedMax;
    return static_cast<std::int64_t>(r);
}

std::int64_t fixed_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Overflow needs two operands of the same sign, so the sign of a gives the direction.
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? kFixedMax : -kFixedMax;
    return sum == INT64_MIN ? -kFixedMax : sum;
}

std::int64_t fixed_reciprocal(std::uint64_t denominator) {
    if (denominator == 0) return 0;
    using U = unsigned __int128;
    // Adding half the divisor rounds to nearest.
    return static_cast<std::int64_t>(((U{1} << 33) + denominator) / (U{denominator} * 2));
}

bool fused_order(const FusedHit& a, const FusedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

}  // namespace vantu
