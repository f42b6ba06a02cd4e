// Ranking of recall candidates: the fusion of the text list and the vector
// lists into one list with each note's origin, the normalisation of fused
// scores into relevance, the composite ranking score with the scoring
// profile's adjustments, the re-ranking score under named weights, and the
// score breakdown under the recall configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantu/pack_memory/recall_candidates.hpp"
#include "vantu/pack_memory/recall_config.hpp"
#include "vantu/pack_memory/recall_output.hpp"
#include "vantu/retrieval/objective.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::memory {

enum class CandidateSource : std::uint8_t { Vector, Text, Both };

// "vector", "text" or "both".
std::string_view candidate_source_name(CandidateSource source);

struct FusedCandidate {
    Uuid note_id;
    std::int64_t fused_score = 0;  // fixed point, times 2^32
    CandidateSource source = CandidateSource::Text;

    bool operator==(const FusedCandidate&) const = default;
};

// Fuses the hydrated candidates under the configuration's strategy, best
// first, at most `limit`. Under weighted the models' lists are merged into
// one vector list first (weights: vector first, text second); custom fuses as
// rrf with k 60; a single list is used as it stands.
std::vector<FusedCandidate> fuse_recall_candidates(const GatheredCandidates& candidates,
                                                   const std::unordered_set<Uuid>& hydrated_ids,
                                                   const RecallConfig& config, std::uint32_t limit);

using RelevanceList = std::vector<std::pair<Uuid, float>>;

// Raw relevances to the band [baseline, 0.82]: min-max (equal values: 0.82),
// or scaled (equal values: the value itself within the band), the scaled form
// then damped by min(max / 0.025, 1). Values below min_rrf_relevance or not
// finite are dropped.
std::unordered_map<Uuid, float> normalize_relevance_minmax(RelevanceList relevances, const ScoringConfig& scoring);
std::unordered_map<Uuid, float> normalize_relevance_scaled(RelevanceList relevances, const ScoringConfig& scoring);

struct ScoringInput {
    std::string_view memory_type;  // "episodic" when the note has none
    std::string_view content;
    std::span<const std::string> entity_names;  // lower-cased
    std::int64_t created_at_ms = 0;
    std::int64_t now_ms = 0;
    float salience = 0.5F;
    float decay_factor = 0.01F;
    float relevance = 0.0F;
};

// Age in days (not negative).
float scoring_age_days(std::int64_t created_at_ms, std::int64_t now_ms);

// ((w_rel * relevance) * (1 + w_temp * decay)) * (1 + w_sal * salience) with
// decay = e^(-min(decay_factor, decay_cap) * age), then the adjustments,
// clamped to [0, 1].
float adjusted_composite_score(const ScoringInput& input, const ScoringConfig& scoring);

struct RerankFeatures {
    double relevance = 0.0;
    double salience = 0.0;
    double temporal = 0.0;
    bool text_match = false;
    bool vector_match = false;
};

// The weighted mean of the named features ("relevance", "salience",
// "temporal", "text_match", "vector_match"); other names and zero weights are
// skipped, negative weights add to the sum only.
double reranker_weighted_score(const RerankFeatures& features, const std::map<std::string, double>& weights);

// The feature a re-ranker weight is named after ("relevance", "salience",
// "temporal", "text_match", "vector_match"; a match is 1 or 0); nothing for
// any other name.
std::optional<double> rerank_feature(const RerankFeatures& features, std::string_view name);

using RecallObjectives = std::vector<std::pair<std::unique_ptr<Objective>, double>>;

// (relevance, w_rel), (decayed salience ^ exponent, w_sal), (recency with
// the half-life, w_temp).
RecallObjectives build_recall_objectives(double relevance_weight, double salience_weight, double temporal_weight,
                                         double half_life_days, double exponent);
RecallObjectives build_recall_objectives(const RecallConfig& config);

struct ScoredCandidate {
    double total = 0.0;  // weighted mean of the objectives, in [0, 1]
    ScoreBreakdown breakdown;
};

ScoredCandidate score_candidate(const RecallConfig& config, const RecallObjectives& objectives, double relevance,
                                double salience, double decay_factor, double age_days);

}  // namespace vantu::memory
