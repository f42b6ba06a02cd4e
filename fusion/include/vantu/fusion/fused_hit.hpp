#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vantu/types/uuid.hpp"

namespace vantu {

// Which input list found an identifier.
enum class HitSource : std::uint8_t { Vector, Text, Both };

// One hit of a fused or hybrid ranking.
struct FusedHit {
    std::optional<std::string> title;
    std::optional<std::string> snippet;
    Uuid id;
    std::int64_t score = 0;  // fixed point: value times 2^32
    HitSource source = HitSource::Text;

    bool operator==(const FusedHit&) const = default;
};

// Fixed-point scores: a value times 2^32 in a signed 64-bit integer, rounded
// half away from zero, NaN as 0, saturating at +-(2^63 - 1).
inline constexpr std::int64_t kFixedOne = std::int64_t{1} << 32;
inline constexpr std::int64_t kFixedMax = INT64_MAX;
std::int64_t to_fixed(double value);
std::int64_t fixed_add(std::int64_t a, std::int64_t b);
// Exact fixed-point value of 1 / denominator; 0 for a zero denominator.
std::int64_t fixed_reciprocal(std::uint64_t denominator);

// Orders hits by score descending, then identifier bytes ascending.
bool fused_order(const FusedHit& a, const FusedHit& b);

}  // namespace vantu
