// `memory.recall` and the five internal stages of recall that the memory
// pack's dispatcher answers (`memory.recall_embed`, `memory.recall_candidates`,
// `memory.recall_fuse`, `memory.recall_rerank`, `memory.recall_score`), with
// the two passes over scored hits: the duplicate-prefix penalty and the
// suppression of superseded notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/pack_memory/recall_config.hpp"
#include "vantu/pack_memory/recall_output.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::memory {

class MemoryPack;

// One scored candidate of a recall.
struct RecallHit {
    Note note;
    bool has_vector_score = false;
    float vector_score = 0.0F;  // best similarity over the models
    ScoreBreakdown breakdown;
    float rank_score = 0.0F;  // what the result is ordered by
    float score = 0.0F;       // what the reply shows
};

// The most content bytes one recall returns under `scoring`: its token
// budget, held at 16000 tokens, times its characters per token (16000 bytes
// with the defaults). A hit whose content alone is longer is never returned.
std::uint64_t recall_content_budget(const ScoringConfig& scoring);

// Lowers by `penalty` (not below 0) the rank score of every hit whose first
// `prefix_len` characters equal those of an earlier hit, once per hit.
void apply_mmr_penalty(std::vector<RecallHit>& hits, std::size_t prefix_len, float penalty);

// Removes the hits that another hit names in its "supersedes" property (an
// identifier, or a prefix of a hit's identifier) or that a live supersedes
// edge of the namespace points to. On failure the list is left as it was.
std::expected<void, RuntimeError> suppress_superseded(std::vector<RecallHit>& hits, const Runtime& runtime,
                                                      std::string_view namespace_);

// The recall verbs read through `runtime`, the call's.
std::expected<nlohmann::json, RuntimeError> handle_recall(const MemoryPack& pack, const Runtime& runtime,
                                                          const nlohmann::json& arguments, std::string_view namespace_);
std::expected<nlohmann::json, RuntimeError> handle_recall_embed(const MemoryPack& pack,
                                                                const nlohmann::json& arguments);
std::expected<nlohmann::json, RuntimeError> handle_recall_candidates(const MemoryPack& pack, const Runtime& runtime,
                                                                     const nlohmann::json& arguments,
                                                                     std::string_view namespace_);
std::expected<nlohmann::json, RuntimeError> handle_recall_fuse(const MemoryPack& pack, const Runtime& runtime,
                                                               const nlohmann::json& arguments,
                                                               std::string_view namespace_);
std::expected<nlohmann::json, RuntimeError> handle_recall_rerank(const MemoryPack& pack,
                                                                 const nlohmann::json& arguments);
std::expected<nlohmann::json, RuntimeError> handle_recall_score(const MemoryPack& pack,
                                                                const nlohmann::json& arguments);

}  // namespace vantu::memory
