// The records that tune recall: weights, decay, candidate counts, fusion,
// score filters, the scoring settings, text gathering and the brain hint.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/fusion/strategy.hpp"
#include "vantu/pack_memory/score_adjustment.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu::memory {

// How a memory's salience fades with age.
struct DecayModel {
    enum class Kind : std::uint8_t { Exponential, Hyperbolic, PowerLaw, None };

    Kind kind = Kind::Exponential;
    double half_life_days = 0.0;  // PowerLaw only

    bool operator==(const DecayModel&) const = default;
};

// Which query terms the text search gathers with.
enum class FtsSelectionRule : std::uint8_t { Original, LowestDf, HighestIdf };

// Ranked search, unranked capped gathering, or ranking within the cap.
enum class FtsGatherMode : std::uint8_t { Ranked, Unranked, RankWithinCap };

struct ScoringWeights {
    float salience = 0.2F;
    float temporal = 0.1F;
    float relevance = 0.7F;

    bool operator==(const ScoringWeights&) const = default;
};

struct ScoringConfig {
    ScoringWeights weights;
    float min_raw_relevance = 0.1F;
    float min_rrf_relevance = 0.0F;
    float baseline_relevance = 0.15F;
    float decay_cap = 0.05F;
    std::uint64_t max_recall_candidates = 200;
    std::uint64_t default_recall_limit = 10;
    std::uint64_t default_token_budget = 4000;
    std::uint64_t chars_per_token = 4;
    float mmr_penalty = 0.1F;
    std::uint64_t mmr_prefix_len = 100;
    bool enable_supersedes_suppression = true;
    bool enable_cjk_routing = true;
    std::optional<std::string> cjk_model;
    std::vector<ScoreAdjustment> adjustments = default_score_adjustments();

    bool operator==(const ScoringConfig&) const = default;
};

struct RecallFtsGatherConfig {
    bool enabled = false;
    std::uint64_t term_k = 10;
    FtsSelectionRule selection_rule = FtsSelectionRule::Original;
    FtsGatherMode gather_mode = FtsGatherMode::Ranked;
    std::optional<std::uint32_t> gather_limit;
    std::uint32_t gather_cap_multiplier = 4;
    bool cjk_bypass_ranked = true;

    bool operator==(const RecallFtsGatherConfig&) const = default;
};

struct BrainProfileHint {
    std::string profile_id;
    double boost = 1.3;
    double threshold = 0.6;

    bool operator==(const BrainProfileHint&) const = default;
};

struct RecallConfig {
    double relevance_weight = 0.7;
    double salience_weight = 0.2;
    double temporal_weight = 0.1;
    std::map<std::string, double> reranker_weights;
    double temporal_half_life_days = 30.0;
    DecayModel decay_model;
    std::uint32_t candidate_multiplier = 20;
    std::optional<std::uint32_t> candidate_limit = 150;
    FusionStrategy fuse_strategy{FusionStrategy::Weighted{{0.7, 0.3}}};
    double min_score = 0.0;
    double min_salience = 0.0;
    bool include_breakdown = false;
    std::optional<ScoringConfig> scoring;
    std::optional<BrainProfileHint> brain_profile;
    RecallFtsGatherConfig fts_gather;

    bool operator==(const RecallConfig&) const = default;
};

// Readers from parsed JSON: an object by key (unknown keys skipped, absent
// keys defaulted) or an array by position. The failure is the reader's message.
std::expected<RecallConfig, std::string> deserialize_recall_config(const nlohmann::json& value);
// null gives nothing.
std::expected<std::optional<ScoringConfig>, std::string> deserialize_scoring_config(const nlohmann::json& value);
std::expected<ScoringWeights, std::string> deserialize_scoring_weights(const nlohmann::json& value);
std::expected<RecallFtsGatherConfig, std::string> deserialize_fts_gather_config(const nlohmann::json& value);
// null gives nothing.
std::expected<std::optional<BrainProfileHint>, std::string> deserialize_brain_profile_hint(const nlohmann::json& value);
std::expected<DecayModel, std::string> deserialize_decay_model(const nlohmann::json& value);
// Reads and then validates the strategy.
std::expected<FusionStrategy, std::string> deserialize_fusion_strategy(const nlohmann::json& value);
std::expected<FtsGatherMode, std::string> deserialize_gather_mode(const nlohmann::json& value);
std::expected<FtsSelectionRule, std::string> deserialize_selection_rule(const nlohmann::json& value);

// Checks the weights, half-lives, candidate limit and score floors before a
// recall uses the record; the nested scoring settings are not examined.
std::expected<void, RuntimeError> validate_recall_config(const RecallConfig& config);

// The record's scoring settings, or the defaults when it has none.
ScoringConfig scoring_config_or_default(const RecallConfig& config);

// The settings built from the environment when there are any, else the record's.
RecallFtsGatherConfig fts_gather_or_config(const std::optional<RecallFtsGatherConfig>& from_env,
                                           const RecallFtsGatherConfig& configured);

// The text-gathering settings from the VANTU_RECALL_FTS_* variables, read
// afresh on every call: nothing when none is set (a value that is not UTF-8
// counts as unset), else a whole record starting from enabled ranked
// gathering, or the first refused variable's error in the order GATHER,
// TERM_K, SELECTION, GATHER_LIMIT, GATHER_MULTIPLIER, CJK_BYPASS.
std::expected<std::optional<RecallFtsGatherConfig>, RuntimeError> read_fts_gather_env();

// term_k, gather_cap_multiplier and a given gather_limit must not be 0.
std::expected<void, RuntimeError> validate_fts_gather_config(const RecallFtsGatherConfig& settings);

// Wraps a failure to read the text-gathering settings from the environment
// as the recall's failure.
RuntimeError fts_gather_env_error(const RuntimeError& error);

// The configured model named by `cjk_model`, if any.
std::optional<std::string> find_configured_model(const std::optional<std::string>& cjk_model,
                                                 std::span<const std::string> configured);

// `found` when given, else the first configured multilingual or paraphrase model.
std::optional<std::string> pick_cjk_model(const std::optional<std::string>& found,
                                          std::span<const std::string> configured);

}  // namespace vantu::memory
