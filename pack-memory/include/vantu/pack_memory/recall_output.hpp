// JSON forms that recall reports (score breakdowns, fusion strategies, query
// embeddings), the splitting of a query into words, the choice of active
// rerankers, and the reading of stored memory ANN snapshots.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/fusion/strategy.hpp"
#include "vantu/pack_memory/recall_config.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace vantu::memory {

// The three weighted parts of a candidate's score.
struct ScoreContributions {
    double relevance_contribution = 0.0;
    double salience_contribution = 0.0;
    double temporal_contribution = 0.0;

    bool operator==(const ScoreContributions&) const = default;
};

// What a candidate's score is made of.
struct ScoreBreakdown {
    double relevance = 0.0;
    double salience_raw = 0.0;
    double salience_decayed = 0.0;
    double temporal = 0.0;
    ScoreContributions weighted;

    bool operator==(const ScoreBreakdown&) const = default;
};

// JSON object with the seven numbers side by side ("relevance",
// "relevance_contribution", "salience_contribution", "salience_decayed",
// "salience_raw", "temporal", "temporal_contribution"); a
// non-finite number is written as null.
nlohmann::json serialize_score_breakdown(const ScoreBreakdown& breakdown);

// The strategy under its lower-case name: a bare string for union,
// vector_only and keyword_only, a single-key object for the others.
nlohmann::json serialize_fusion_strategy(const FusionStrategy& strategy);

// One number per component (widened exactly), null for non-finite ones.
nlohmann::json embedding_to_json(std::span<const float> vector);

// The next word of `query` at or after `pos`, which is moved past it; nothing
// once the query is exhausted. Words are separated by Unicode white space and
// only those holding a letter (or a CJK character) are yielded, unchanged.
std::optional<std::string_view> next_word_token(std::string_view query, std::size_t& pos);

// The `reranker_weights` entries whose weight is greater than zero, in the
// map's order; the names point into `config`.
std::vector<std::pair<std::string_view, double>> select_active_rerankers(const RecallConfig& config);

// Reads a stored memory ANN snapshot document (an object by key or an array
// by position, also for the fingerprint and the index). Any failure means the
// stored snapshot is corrupt.
std::expected<VamanaSnapshot, std::string> read_memory_ann_snapshot(std::string_view document);

}  // namespace vantu::memory
