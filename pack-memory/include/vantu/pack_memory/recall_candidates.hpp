// The candidate stage of recall: the text side searches the namespace's
// note full-text index with the query's terms, the vector side embeds the
// query per model (through the pack's query-embedding cache) and searches the
// memory ANN index or, failing that, the model's vector table; hydration loads
// the live memory notes behind the candidates in one batch read.
//
// Both sides give scores on one scale: text hits as the store ranks them,
// vector hits as cosine similarity floored at 0, whichever route found them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/pack_memory/recall_config.hpp"
#include "vantu/pack_memory/recall_params.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
class TextSearch;
}  // namespace vantu

namespace vantu::memory {

class MemoryPack;
class QueryEmbeddingCache;

// One vector candidate: score is fixed point (similarity times 2^32), rank
// counts from 1 in list order.
struct VectorCandidate {
    Uuid id;
    std::int64_t score = 0;
    std::uint32_t rank = 0;

    bool operator==(const VectorCandidate&) const = default;
};

struct ModelVectorCandidates {
    std::string model;
    std::vector<VectorCandidate> candidates;
};

struct VectorCandidateSet {
    std::vector<ModelVectorCandidates> per_model;  // in model order
    bool cjk_routed = false;                       // CJK routing chose the one model searched
    bool exact_route = false;                      // some model was searched without the ANN index
};

struct GatheredCandidates {
    std::string namespace_;
    std::vector<TextHit> text_hits;  // best first
    VectorCandidateSet vector;
};

struct HydratedCandidates {
    std::unordered_set<Uuid> hydrated_ids;
    std::unordered_map<Uuid, Note> notes_by_id;
};

// At most ten distinct terms in order of first appearance: pieces between
// white space and "!(),.:;?", trimmed of non-alphanumerics at both ends,
// ASCII letters lower-cased.
std::vector<std::string> query_terms(std::string_view query);

// The first min(term_k, n) terms; when `ranked`, those of the highest idf
// (stable, a term without statistics scoring 0), given back in query order.
std::vector<std::string> select_gather_terms(std::span<const std::string> terms, std::span<const TermStats> stats,
                                             bool ranked, std::uint64_t term_k);

// The text side under the gathering settings.
std::expected<std::vector<TextHit>, RuntimeError> text_candidates(const Runtime& runtime, std::string_view namespace_,
                                                                  std::string_view query,
                                                                  const RecallFtsGatherConfig& fts_gather,
                                                                  std::uint32_t candidate_count, bool cjk_requested,
                                                                  std::optional<std::uint64_t> snippet_chars);

// The gathering of `text_candidates` when the settings are enabled.
std::expected<std::vector<TextHit>, RuntimeError> gather_text_hits(TextSearch& store, std::string_view namespace_,
                                                                   std::span<const std::string> terms,
                                                                   const RecallFtsGatherConfig& fts_gather,
                                                                   std::uint32_t candidate_count, bool cjk_requested,
                                                                   std::optional<std::uint64_t> snippet_chars);

// The models a recall searches: the given one; else the registered ones, or
// the CJK pick alone when `cjk_requested` and one fits.
std::vector<std::string> recall_models(const Runtime& runtime, const ScoringConfig& scoring,
                                       const std::optional<std::string>& embedding_model, bool cjk_requested,
                                       bool& cjk_routed);

// The query's vector under the model, from the cache or embedded (and cached).
std::expected<std::vector<float>, RuntimeError> embed_query_cached(const Runtime& runtime, QueryEmbeddingCache& cache,
                                                                   const std::string& model, const std::string& query);

// The vector side, read through `runtime` (the call's): one candidate list
// per selected model. Without a loaded index it loads or builds it, except
// while a background build of that key runs, when the model's vector table is
// searched exactly instead; a failing index search is logged, the index
// evicted and the table searched. Inside a write scope the table is searched
// exactly, so that the scope's own writes are seen and no index is made of
// data not yet committed.
std::expected<VectorCandidateSet, RuntimeError> vector_candidates(const MemoryPack& pack, const Runtime& runtime,
                                                                  std::string_view namespace_, const std::string& query,
                                                                  const ScoringConfig& scoring,
                                                                  const std::optional<std::string>& embedding_model,
                                                                  std::uint32_t k, bool cjk_requested);

// Both sides, read through `runtime` (the call's). The vector side runs on
// one of the pack's recall workers beside the text side on the calling thread
// when a read turn of the database is free for it now (never inside a write
// scope, whose one connection serves one thread), and after the text side
// otherwise. The side that failed first decides the error.
std::expected<GatheredCandidates, RuntimeError> gather_candidates(const MemoryPack& pack, const Runtime& runtime,
                                                                  std::string_view namespace_, const std::string& query,
                                                                  const ScoringConfig& scoring,
                                                                  const RecallFtsGatherConfig& fts_gather,
                                                                  const std::optional<std::string>& embedding_model,
                                                                  std::uint32_t candidate_count, bool cjk_requested,
                                                                  std::optional<std::uint64_t> snippet_chars);

// The live memory notes behind every candidate, read with one batch request
// that names each identifier once, in first-seen order (text hits, then each
// model's list).
std::expected<HydratedCandidates, RuntimeError> hydrate_candidates(const Runtime& runtime, std::string_view namespace_,
                                                                   const GatheredCandidates& gathered);

// The identifiers `hydrate_candidates` asks for, in that order.
std::vector<Uuid> candidate_ids_in_order(const GatheredCandidates& gathered);

// The note's "tags" array holds any (or all) of the requested texts, compared
// byte for byte; a note without such an array never matches.
bool matches_tag_filter(const std::optional<nlohmann::json>& properties, std::span<const std::string> requested,
                        TagMode mode);

}  // namespace vantu::memory
