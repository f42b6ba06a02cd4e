/*
 * Scores candidates, drops those that fail the limits and returns the best ones in rank order.
 * `select` derives k from the limit and hands over to `top_k`, which picks a sorted list or a heap
 * by the size of k and runs the same scoring loop over either. Both containers share one ordering,
 * so the choice affects cost but not the result. The concrete objectives at the end supply only
 * the score formula.
 */
#include "vantu/retrieval/objective.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vantu/fusion/fused_hit.hpp"

namespace vantu {
namespace {

// Up to this k the best entries are kept in a list sorted on insertion;
// above it in a bounded heap.
constexpr std::size_t kSortedListMaxK = 96;
// Caps the memory reserved up front; a longer result simply grows.
constexpr std::size_t kScoreAllReserve = 256;

struct Ranked {
    // Ranking compares this fixed-point form of the score, so scores that differ by less than its
    // resolution tie.
    std::int64_t key;
    std::size_t index;
    double score;
};

// True when `a` ranks before `b`: higher key first, then lower input index.
bool ranks_before(const Ranked& a, const Ranked& b) {
    // Input indices are unique, so no two entries rank equal and the outcome does not depend on
    // the container.
    if (a.key != b.key) return a.key > b.key;
    return a.index < b.index;
}

// Keeps the k best entries in rank order, shifting in each newcomer.
class SortedBest {
public:
    SortedBest(std::size_t k, std::size_t reserve) : k_(k) { best_.reserve(reserve); }

    void offer(const Ranked& r) {
        // Needs k above zero, as `back()` on an empty list is undefined; `top_k` returns early for
        // zero.
        if (best_.size() == k_) {
            if (!ranks_before(r, best_.back())) return;
            best_.pop_back();
        }
        // With k = 2 and keys 9, 5, a newcomer of 7 has just pushed out 5 and lands after 9.
        best_.insert(std::upper_bound(best_.begin(), best_.end(), r, ranks_before), r);
    }

    std::vector<Ranked> take() && { return std::move(best_); }

private:
    std::size_t k_;
    std::vector<Ranked> best_;
};

// Keeps the k best entries in a heap whose top is the worst of them.
class HeapBest {
public:
    HeapBest(std::size_t k, std::size_t reserve) : k_(k) { heap_.reserve(reserve); }

    void offer(const Ranked& r) {
        if (heap_.size() < k_) {
            heap_.push_back(r);
            // The standard heap puts the greatest element in front, and under `ranks_before` the
            // greatest is the one that ranks last.
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
            return;
        }
        if (!ranks_before(r, heap_.front())) return;
        // Moves the worst entry to the back, where the newcomer overwrites it before the heap is
        // restored.
        std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
        heap_.back() = r;
        std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }

    std::vector<Ranked> take() && {
        // Ascending under `ranks_before` means best first, the same order `SortedBest` returns.
        std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
        return std::move(heap_);
    }

private:
    std::size_t k_;
    std::vector<Ranked> heap_;
};

template <typename Best>
std::vector<Ranked> best_of(const Objective& objective, std::span<const ObjectiveCandidate> candidates, std::size_t k,
                            std::size_t to_examine, const ObjectiveLimits& limits, std::size_t& passed) {
    // A k of 1000 over 400 candidates reserves only 400 entries.
    Best best(k, std::min(k, to_examine));
    for (std::size_t i = 0; i < to_examine; ++i) {
        const double s = objective.score(candidates[i]);
        // Runs before `to_fixed`, so NaN and infinities never reach the integer conversion.
        if (!Objective::passes(s, limits)) continue;
        ++passed;
        best.offer(Ranked{to_fixed(s), i, s});
    }
    return std::move(best).take();
}

}  // namespace

bool Objective::passes(double score, const ObjectiveLimits& limits) {
    // Must come first: without a threshold NaN would pass, and positive infinity would pass any
    // finite threshold.
    if (!std::isfinite(score)) return false;
    return !limits.threshold || score >= *limits.threshold;
}

bool Objective::accepts(const ObjectiveCandidate& candidate, const ObjectiveLimits& limits) const {
    return passes(score(candidate), limits);
}

std::vector<std::pair<std::size_t, double>> Objective::score_all(std::span<const ObjectiveCandidate> candidates,
                                                                 const ObjectiveLimits& limits) const {
    std::vector<std::pair<std::size_t, double>> out;
    out.reserve(std::min(candidates.size(), kScoreAllReserve));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double s = score(candidates[i]);
        if (passes(s, limits)) out.emplace_back(i, s);
    }
    return out;
}

std::vector<ObjectiveSelection> Objective::select(std::span<const ObjectiveCandidate> candidates,
                                                  const ObjectiveLimits& limits) const {
    if (candidates.empty()) return {};
    const std::size_t n = candidates.size();
    // The limit also bounds what `top_k` examines, so a limit of 3 over ten candidates ranks the
    // first three rather than finding the best three of ten.
    const std::size_t k = limits.limit ? std::min(*limits.limit, n) : n;
    return top_k(candidates, k, limits);
}

std::vector<ObjectiveSelection> Objective::top_k(std::span<const ObjectiveCandidate> candidates, std::size_t k,
                                                 const ObjectiveLimits& limits) const {
    if (k == 0 || candidates.empty()) return {};
    const std::size_t to_examine = limits.limit ? std::min(*limits.limit, candidates.size()) : candidates.size();
    std::size_t passed = 0;
    const std::vector<Ranked> best = k <= kSortedListMaxK
                                         ? best_of<SortedBest>(*this, candidates, k, to_examine, limits, passed)
                                         : best_of<HeapBest>(*this, candidates, k, to_examine, limits, passed);

    std::vector<ObjectiveSelection> out;
    out.reserve(best.size());
    for (const Ranked& r : best) {
        // The pointer refers to the caller's list, which must outlive the selections. `examined`
        // and `passed` describe the whole run and are the same in each entry.
        out.push_back(
            ObjectiveSelection{std::nullopt, &candidates[r.index], r.score, weight(), r.index, to_examine, passed});
    }
    return out;
}

double RrfFusionObjective::score(const ObjectiveCandidate& candidate) const {
    return candidate.rrf_score.value_or(0.0);
}

double AmplifiedDecayAwareSalienceObjective::score(const ObjectiveCandidate& candidate) const {
    // A negative base with a fractional exponent gives NaN, which `passes` rejects.
    return std::pow(candidate.decayed_salience, exponent_);
}

double TemporalRecencyObjective::score(const ObjectiveCandidate& candidate) const {
    constexpr double kLn2 = 0.6931471805599453;
    constexpr double kMinHalfLife = 2.220446049250313e-16;  // 2^-52
    // A NaN half-life fails the comparison and counts as the minimum too.
    const double half_life = half_life_ >= kMinHalfLife ? half_life_ : kMinHalfLife;
    // With a half-life of 30, an age of 60 gives exp(-2 ln 2) = 0.25. The minimum keeps the rate
    // finite, so age 0 still gives 1 where an infinite rate times 0 would be NaN.
    const double rate = -kLn2 / half_life;
    return std::exp(rate * candidate.age_days);
}

}  // namespace vantu
