#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vantu/fusion/error.hpp"
#include "vantu/fusion/fused_hit.hpp"
#include "vantu/fusion/strategy.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu {

// Combines ranked full-text and vector hits into one ranking of at most
// `limit` identifiers, each once, in (score desc, identifier asc) order.
// Only a `Custom` strategy fails.
std::expected<std::vector<FusedHit>, FusionError> fuse(std::vector<TextHit> text_hits,
                                                       std::vector<VectorHit> vector_hits,
                                                       const FusionStrategy& strategy, std::size_t limit);

// One ranked list: (identifier, fixed-point score), best first.
using RankedList = std::vector<std::pair<Uuid, std::int64_t>>;

// Fuses any number of ranked lists into at most `limit` (identifier, fused
// score) pairs, fused score descending, ties by identifier ascending:
// rrf adds 1 / (k + position) for each identifier's first place in a list;
// weighted adds each list's min-max normalised scores times its share of the
// weights (non-positive or non-finite weights count as 0; with no positive
// weight every list weighs the same); the others keep each identifier's
// highest score. Only a `Custom` strategy fails.
std::expected<std::vector<std::pair<Uuid, std::int64_t>>, FusionError> fuse_ranked_lists(
    std::span<const RankedList> lists, const FusionStrategy& strategy, std::size_t limit);

// Reciprocal-rank fusion with constant k.
std::vector<FusedHit> fuse_rrf(std::vector<TextHit> text_hits, std::vector<VectorHit> vector_hits, std::uint64_t k,
                               std::size_t limit);

}  // namespace vantu
