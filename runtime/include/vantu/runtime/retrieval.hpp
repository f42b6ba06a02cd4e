#pragma once

// The runtime's retrieval operations: hybrid entity search over the full-text
// and vector indexes, the vector half on its own, and the merge of the two
// candidate lists that hybrid search uses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/fusion/fused_hit.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/enums.hpp"

namespace vantu {

class Runtime;

// The longest query text that a search takes, in characters (Unicode scalar
// values). No real query comes near it, and the work of a full-text search
// grows with the words of its query.
inline constexpr std::size_t kMaxQueryChars = 4096;

// Refuses a query text longer than `kMaxQueryChars` with InvalidInput
// "query is N characters long; the maximum is 4096".
std::expected<void, RuntimeError> check_query_length(std::string_view query_text);

struct HybridSearchRequest {
    std::string query_text;
    std::optional<std::vector<float>> query_embedding;  // used instead of embedding the text
    std::optional<std::string> kind;                    // only entities of this kind
    std::optional<std::string> entity_type;             // only entities of this type
    std::uint32_t limit = 10;
};

// The best live entities of the namespace for the query, at most `limit`,
// ranked by reciprocal rank (constant 10) over both indexes plus a bonus of
// one half for a title equal to the query apart from letter case. Without a
// query embedding and without a default embedding model only the full-text
// index is searched. A query text longer than `kMaxQueryChars` is refused
// before anything is read.
std::expected<std::vector<FusedHit>, RuntimeError> hybrid_search(const Runtime& runtime, std::string_view namespace_,
                                                                 const HybridSearchRequest& request);

// The hits of `hybrid_search` with the entity that each was checked against,
// so that callers need not load them again.
struct HybridSearchResult {
    std::vector<FusedHit> hits;
    std::vector<Entity> entities;  // entities[i] belongs to hits[i]
};
std::expected<HybridSearchResult, RuntimeError> hybrid_search_entities(const Runtime& runtime,
                                                                       std::string_view namespace_,
                                                                       const HybridSearchRequest& request);

// Whether `hybrid_search` for `request` can give an entity other than
// `self` a fused score of at least `min_score` (as a float). Answers false
// only where that is certain without ranking: a search of the full-text index
// alone scores a hit at most 1/11 besides the title bonus, so above that only
// a hit whose title (its entity's name) equals the query apart from letter
// case gets there; when the few candidates for such a title, read from the
// name index or unranked from the full-text index, hold none but `self`, no
// entity can. Ranking is the costly part of a full-text search (every row of
// every query word is weighed). Any failure answers true, leaving it to the
// search to report.
bool hybrid_search_may_reach(const Runtime& runtime, std::string_view namespace_, const HybridSearchRequest& request,
                             const Uuid& self, double min_score);

// Nearest vectors of the namespace under the default embedding model, best
// first; the query is the embedding when given, else the embedded text.
std::expected<std::vector<VectorHit>, RuntimeError> vector_search(
    const Runtime& runtime, std::string_view namespace_, const std::optional<std::vector<float>>& query_embedding,
    const std::optional<std::string>& query_text, std::uint32_t limit, std::optional<SubstrateKind> kind);

// Merges text and vector candidates by reciprocal rank with constant 10 plus
// the exact-title bonus; at most `keep` hits, best first.
std::vector<FusedHit> merge_ranked_buckets(std::vector<TextHit> text_hits, std::vector<VectorHit> vector_hits,
                                           std::size_t keep, std::string_view query_text);

}  // namespace vantu
