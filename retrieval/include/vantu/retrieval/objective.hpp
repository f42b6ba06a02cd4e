#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu {

// What a scoring objective reads of one recall candidate.
struct ObjectiveCandidate {
    std::optional<double> rrf_score;  // fused relevance
    double salience = 0.0;            // stored salience
    double decay_factor = 0.0;        // decay rate
    double age_days = 0.0;            // age of the record in days, not negative
    double decayed_salience = 0.0;    // salience after decay
    // Further scores a caller may attach; no objective reads them.
    std::map<std::string, double> named_scores;
    std::optional<double> extra_score;
};

// Filtering and selection options.
struct ObjectiveLimits {
    std::optional<std::size_t> limit;  // at most this many candidates are looked at
    std::optional<double> threshold;   // lowest score that passes
};

// One selected candidate.
struct ObjectiveSelection {
    std::optional<std::string> explanation;
    const ObjectiveCandidate* candidate = nullptr;  // into the caller's list, never null
    double score = 0.0;
    double weight = 1.0;
    std::size_t input_index = 0;
    std::size_t examined = 0;  // candidates looked at by the selection
    std::size_t passed = 0;    // of those, how many passed the limits
};

// Turns a candidate into a number and filters and ranks candidates by it.
// Only `score` and `name` differ between objectives.
class Objective {
public:
    virtual ~Objective() = default;

    virtual double score(const ObjectiveCandidate& candidate) const = 0;
    double weight() const { return 1.0; }
    // False for NaN and infinite scores; otherwise true unless below the threshold.
    static bool passes(double score, const ObjectiveLimits& limits);
    bool accepts(const ObjectiveCandidate& candidate, const ObjectiveLimits& limits) const;
    // (index, score) of every passing candidate in input order; the limit plays no part.
    std::vector<std::pair<std::size_t, double>> score_all(std::span<const ObjectiveCandidate> candidates,
                                                          const ObjectiveLimits& limits) const;
    // The best min(limit, n) candidates (all n without a limit).
    std::vector<ObjectiveSelection> select(std::span<const ObjectiveCandidate> candidates,
                                           const ObjectiveLimits& limits) const;
    // The k best passing candidates among the first `limit` ones, ordered by
    // fixed-point score descending, then input position ascending.
    std::vector<ObjectiveSelection> top_k(std::span<const ObjectiveCandidate> candidates, std::size_t k,
                                          const ObjectiveLimits& limits) const;
    virtual std::string_view name() const = 0;
};

// The candidate's fused relevance, 0 without one.
class RrfFusionObjective final : public Objective {
public:
    double score(const ObjectiveCandidate& candidate) const override;
    std::string_view name() const override { return "RrfFusionObjective"; }
};

// The decayed salience raised to a power.
class AmplifiedDecayAwareSalienceObjective final : public Objective {
public:
    explicit AmplifiedDecayAwareSalienceObjective(double exponent) : exponent_(exponent) {}

    double exponent() const { return exponent_; }
    double score(const ObjectiveCandidate& candidate) const override;
    std::string_view name() const override { return "AmplifiedDecayAwareSalienceObjective"; }

private:
    double exponent_;
};

// Exponential recency: 1 when new, halving every `half_life` days.
class TemporalRecencyObjective final : public Objective {
public:
    explicit TemporalRecencyObjective(double half_life_days) : half_life_(half_life_days) {}

    double half_life() const { return half_life_; }
    double score(const ObjectiveCandidate& candidate) const override;
    std::string_view name() const override { return "TemporalRecencyObjective"; }

private:
    double half_life_;
};

}  // namespace vantu
