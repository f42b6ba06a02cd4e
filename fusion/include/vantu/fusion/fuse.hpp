#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

// Reciprocal-rank fusion with constant k.
std::vector<FusedHit> fuse_rrf(std::vector<TextHit> text_hits, std::vector<VectorHit> vector_hits, std::uint64_t k,
                               std::size_t limit);

}  // namespace vantu
