/*
 * Turns raw recall hits into ranked, scored memories. Text and vector hits are filtered to the
 * hydrated notes, fused into one list and tagged with the search that found them. Relevance can
 * then be stretched into a fixed band. A final score comes either from a multiplicative composite
 * with adjustments or from a weighted mean over objectives with a breakdown; a separate weighted
 * sum of named features serves reranking. The functions share no state.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantu/fusion/fuse.hpp"
#include "vantu/fusion/fused_hit.hpp"
#include "vantu/pack_memory/recall_scoring.hpp"

namespace vantu::memory {

namespace {

struct NoteOrigin {
    bool text = false;
    bool vector = false;
};

// When the kept values differ, the best one lands here before any damping.
constexpr float kRelevanceTop = 0.82F;
constexpr float kFloatEpsilon = 1.1920929e-7F;

// The kept entries, the band's base, and the lowest and highest kept values;
// nothing to do when `max` is not positive.
struct RelevanceBand {
    RelevanceList kept;
    float base = 0.0F;
    float min = 0.0F;
    float max = 0.0F;
};

// Filters the entries and measures what is left. The result is empty when nothing passes or the
// highest kept value is not above zero.
std::optional<RelevanceBand> relevance_band(RelevanceList relevances, const ScoringConfig& scoring) {
    RelevanceBand band;
    for (auto& entry : relevances)
        if (std::isfinite(entry.second) && entry.second >= scoring.min_rrf_relevance) band.kept.push_back(entry);
    if (band.kept.empty()) return std::nullopt;
    band.min = band.max = band.kept.front().second;
    for (const auto& [id, v] : band.kept) {
        band.min = std::min(band.min, v);
        band.max = std::max(band.max, v);
    }
    if (!(band.max > 0.0F) || !std::isfinite(band.max)) return std::nullopt;
    band.base = std::clamp(scoring.baseline_relevance, 0.0F, kRelevanceTop);
    // std::clamp passes NaN through, because both its comparisons are false, so a NaN baseline is
    // replaced separately.
    if (std::isnan(scoring.baseline_relevance)) band.base = 0.0F;
    return band;
}

// Stretches the kept values linearly from the base to kRelevanceTop. With a base of 0.5, raw
// values 0.01, 0.02 and 0.03 become 0.5, 0.66 and 0.82. Dropped ids are absent from the map, not
// zero.
std::unordered_map<Uuid, float> normalize_relevance(RelevanceList relevances, const ScoringConfig& scoring,
                                                    bool scaled) {
    std::unordered_map<Uuid, float> out;
    auto band = relevance_band(std::move(relevances), scoring);
    if (!band) return out;
    const float range = band->max - band->min;
    // In scaled mode a weak best value pulls the whole set down: a maximum of 0.0125 halves the
    // results, while 0.025 or more changes nothing.
    const float damp = scaled ? std::min(band->max / 0.025F, 1.0F) : 1.0F;
    out.reserve(band->kept.size());
    for (const auto& [id, raw] : band->kept) {
        float v = 0.0F;
        if (range > kFloatEpsilon) {
            const float t = std::clamp((raw - band->min) / range, 0.0F, 1.0F);
            v = band->base + t * (kRelevanceTop - band->base);
        } else {
            // There is no spread to map. Scaled mode keeps the raw value within the band, so 0.3
            // with a base of 0.5 becomes 0.5. relevance_band keeps the base at or below the top,
            // as std::clamp requires.
            v = scaled ? std::clamp(band->max, band->base, kRelevanceTop) : kRelevanceTop;
        }
        out.insert_or_assign(id, v * damp);
    }
    return out;
}

}  // namespace

std::string_view candidate_source_name(CandidateSource source) {
    switch (source) {
        case CandidateSource::Vector: return "vector";
        case CandidateSource::Text: return "text";
        case CandidateSource::Both: return "both";
    }
    return "text";
}

std::vector<FusedCandidate> fuse_recall_candidates(const GatheredCandidates& candidates,
                                                   const std::unordered_set<Uuid>& hydrated_ids,
                                                   const RecallConfig& config, std::uint32_t limit) {
    using S = FusionStrategy;
    std::unordered_map<Uuid, NoteOrigin> origin;
    RankedList text;
    for (const TextHit& hit : candidates.text_hits) {
        if (!hydrated_ids.contains(hit.subject_id)) continue;
        origin[hit.subject_id].text = true;
        text.emplace_back(hit.subject_id, hit.score);
    }
    std::vector<RankedList> models;
    for (const ModelVectorCandidates& model : candidates.vector.per_model) {
        // A model gets a list even if none of its hits is hydrated, so models.size() counts models
        // and not hits.
        RankedList& list = models.emplace_back();
        for (const VectorCandidate& c : model.candidates) {
            if (!hydrated_ids.contains(c.id)) continue;
            origin[c.id].vector = true;
            list.emplace_back(c.id, c.score);
        }
    }
    const auto& strategy = config.fuse_strategy.value;
    const bool vector_only = std::holds_alternative<S::VectorOnly>(strategy);
    const bool keyword_only = std::holds_alternative<S::KeywordOnly>(strategy);
    const auto* weighted = std::get_if<S::Weighted>(&strategy);

    std::vector<RankedList> lists;
    if (vector_only) {
        lists = std::move(models);
    } else if (keyword_only) {
        lists.push_back(std::move(text));
    } else if (weighted && models.size() >= 2) {
        // Weighted fusion uses two weights, so several models are first merged into one vector
        // list. An id found at 700 and 900 enters once with 900.
        std::unordered_map<Uuid, std::int64_t> best;
        for (const RankedList& list : models)
            for (const auto& [id, s] : list) {
                auto [it, inserted] = best.try_emplace(id, s);
                if (!inserted) it->second = std::max(it->second, s);
            }
        RankedList merged(best.begin(), best.end());
        // Iterating the hash map gives no fixed order. Breaking score ties by the lower id makes
        // the ranking independent of it.
        std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        lists.push_back(std::move(merged));
        lists.push_back(std::move(text));
    } else {
        lists = std::move(models);
        // Without any model, an empty list holds the vector place so that text stays second, in
        // line with its weight.
        if (lists.empty()) lists.emplace_back();
        lists.push_back(std::move(text));
    }

    // Outside the two single-source strategies the entry is erased as it is read, so an id must be
    // asked for once; a second request would find nothing and answer Text.
    auto source_of = [&](const Uuid& id) {
        if (vector_only) return CandidateSource::Vector;
        if (keyword_only) return CandidateSource::Text;
        auto it = origin.find(id);
        if (it == origin.end()) return CandidateSource::Text;
        const NoteOrigin o = it->second;
        origin.erase(it);
        if (o.text && o.vector) return CandidateSource::Both;
        return o.vector ? CandidateSource::Vector : CandidateSource::Text;
    };

    std::vector<FusedCandidate> out;
    const bool any = std::ranges::any_of(lists, [](const RankedList& l) { return !l.empty(); });
    if (!any) return out;
    // Only the vector-only and keyword-only strategies can get here, as the other branches make at
    // least two lists. Scores and order are kept without a fusion step.
    if (lists.size() == 1) {
        for (const auto& [id, score] : lists.front()) {
            if (out.size() >= limit) break;
            out.push_back({id, score, source_of(id)});
        }
        return out;
    }
    if (limit == 0) return out;
    FusionStrategy applied = config.fuse_strategy;
    if (weighted) {
        const auto& w = weighted->weights;
        // Missing, negative and NaN weights count as 0, and the pair is scaled to sum to 1: {3, 1}
        // becomes {0.75, 0.25}. If the sum is zero or infinite, both sides get 0.5.
        const double wv = !w.empty() && w[0] > 0.0 ? w[0] : 0.0;
        const double wt = w.size() > 1 && w[1] > 0.0 ? w[1] : 0.0;
        const double s = wv + wt;
        applied = std::isfinite(s) && s > 0.0 ? FusionStrategy{S::Weighted{{wv / s, wt / s}}}
                                              : FusionStrategy{S::Weighted{{0.5, 0.5}}};
    } else if (std::holds_alternative<S::Custom>(strategy)) {
        applied = FusionStrategy::rrf(60);
    }
    auto fused = fuse_ranked_lists(lists, applied, limit);
    if (!fused) return out;
    out.reserve(fused->size());
    for (const auto& [id, score] : *fused) out.push_back({id, score, source_of(id)});
    return out;
}

std::unordered_map<Uuid, float> normalize_relevance_minmax(RelevanceList relevances, const ScoringConfig& scoring) {
    return normalize_relevance(std::move(relevances), scoring, false);
}

std::unordered_map<Uuid, float> normalize_relevance_scaled(RelevanceList relevances, const ScoringConfig& scoring) {
    return normalize_relevance(std::move(relevances), scoring, true);
}

// The divisor is the milliseconds in a day, so 129,600,000 ms gives 1.5. A creation time in the
// future counts as age 0.
float scoring_age_days(std::int64_t created_at_ms, std::int64_t now_ms) {
    const float age = static_cast<float>(now_ms - created_at_ms) / 8.64e7F;
    return age < 0.0F ? 0.0F : age;
}

// The temporal and salience terms multiply relevance, so zero relevance stays zero until the
// adjustments run. With weights of 1 for relevance, 0.5 for temporal and 0.2 for salience, a new
// memory at relevance 0.8 and salience 0.5 has a base of 0.8 * 1.5 * 1.1 = 1.32.
float adjusted_composite_score(const ScoringInput& input, const ScoringConfig& scoring) {
    const float age = scoring_age_days(input.created_at_ms, input.now_ms);
    // The cap is the fastest decay allowed. NaN is handled first because std::min would return it
    // here.
    const float rate =
        std::isnan(input.decay_factor) ? scoring.decay_cap : std::min(input.decay_factor, scoring.decay_cap);
    const float decay = std::exp(-rate * age);
    const ScoringWeights& w = scoring.weights;
    const float base =
        ((w.relevance * input.relevance) * (1.0F + w.temporal * decay)) * (1.0F + w.salience * input.salience);
    MemoryFacts facts{input.memory_type, input.content, input.entity_names, age, input.salience};
    return apply_score_adjustments(base, scoring.adjustments, facts);
}

std::optional<double> rerank_feature(const RerankFeatures& features, std::string_view name) {
    if (name == "relevance") return features.relevance;
    if (name == "salience") return features.salience;
    if (name == "temporal") return features.temporal;
    if (name == "text_match") return features.text_match ? 1.0 : 0.0;
    if (name == "vector_match") return features.vector_match ? 1.0 : 0.0;
    return std::nullopt;
}

// Negative weights lower the sum but stay out of the divisor: relevance 0.8 at weight 2 and
// salience 0.5 at weight -1 give (1.6 - 0.5) / 2 = 0.55. Unknown names count in neither, and
// without a positive weight the score is 0.
double reranker_weighted_score(const RerankFeatures& features, const std::map<std::string, double>& weights) {
    double sum = 0.0;
    double divisor = 0.0;
    for (const auto& [name, w] : weights) {
        if (w == 0.0) continue;
        const std::optional<double> found = rerank_feature(features, name);
        if (!found) continue;
        const double feature = *found;
        sum += w * feature;
        if (w > 0.0) divisor += w;
    }
    return divisor != 0.0 ? sum / divisor : 0.0;
}

RecallObjectives build_recall_objectives(double relevance_weight, double salience_weight, double temporal_weight,
                                         double half_life_days, double exponent) {
    RecallObjectives out;
    out.emplace_back(std::make_unique<RrfFusionObjective>(), relevance_weight);
    out.emplace_back(std::make_unique<AmplifiedDecayAwareSalienceObjective>(exponent), salience_weight);
    out.emplace_back(std::make_unique<TemporalRecencyObjective>(half_life_days), temporal_weight);
    return out;
}

RecallObjectives build_recall_objectives(const RecallConfig& config) {
    // The exponent 1.5 is repeated in score_candidate's salience contribution, so the two have to
    // change together.
    return build_recall_objectives(config.relevance_weight, config.salience_weight, config.temporal_weight,
                                   config.temporal_half_life_days, 1.5);
}

ScoredCandidate score_candidate(const RecallConfig& config, const RecallObjectives& objectives, double relevance,
                                double salience, double decay_factor, double age_days) {
    double r = relevance;
    // First place in one list under reciprocal rank fusion is worth 1 / (k + 1), and this factor
    // maps it to 1.0. With k = 60, 1/61 becomes 1 and 2/61 is cut to 1.
    if (const auto* rrf = std::get_if<FusionStrategy::Rrf>(&config.fuse_strategy.value))
        r = std::min(relevance * (static_cast<double>(rrf->k) + 1.0), 1.0);
    double decayed = salience;
    switch (config.decay_model.kind) {
        case DecayModel::Kind::Exponential: decayed = salience * std::exp(-decay_factor * age_days); break;
        case DecayModel::Kind::Hyperbolic: decayed = salience / (decay_factor * age_days + 1.0); break;
        // At an age equal to the half-life the salience is halved: 0.8 with h = 30 at 30 days
        // gives 24 / 60 = 0.4. decay_factor plays no part.
        case DecayModel::Kind::PowerLaw: {
            const double h = config.decay_model.half_life_days;
            decayed = salience * h / (h + age_days);
            break;
        }
        case DecayModel::Kind::None: break;
    }
    ObjectiveCandidate candidate;
    candidate.rrf_score = r;
    candidate.salience = salience;
    candidate.decay_factor = decay_factor;
    candidate.age_days = age_days;
    candidate.decayed_salience = decayed;
    double sum = 0.0;
    double weight_total = 0.0;
    for (const auto& [objective, weight] : objectives) {
        // A skipped objective adds nothing to weight_total either, so a bad weight or score leaves
        // the mean of the others intact.
        if (!(std::isfinite(weight) && weight > 0.0)) continue;
        const double s = objective->score(candidate);
        if (!std::isfinite(s)) continue;
        sum += s * weight;
        weight_total += weight;
    }
    ScoredCandidate out;
    out.total = weight_total > 0.0 ? std::clamp(sum / weight_total, 0.0, 1.0) : 0.0;
    constexpr double kLn2 = 0.6931471805599453;
    const double temporal = std::exp(age_days * (-kLn2 / config.temporal_half_life_days));
    double w = config.salience_weight + config.relevance_weight + config.temporal_weight;
    // Keeps the divisions below defined when the weights add up to zero, less or NaN.
    if (!(w > 0.0)) w = 1.0;
    out.breakdown.relevance = r;
    out.breakdown.salience_raw = salience;
    out.breakdown.salience_decayed = decayed;
    out.breakdown.temporal = temporal;
    out.breakdown.weighted.relevance_contribution = r * config.relevance_weight / w;
    out.breakdown.weighted.salience_contribution = std::pow(decayed, 1.5) * config.salience_weight / w;
    out.breakdown.weighted.temporal_contribution = temporal * config.temporal_weight / w;
    return out;
}

}  // namespace vantu::memory
