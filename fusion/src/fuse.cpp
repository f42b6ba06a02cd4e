/*
 * Fuses ranked lists in three steps: merge gives each identifier a slot in a Table, one of the
 * add_ functions writes fused totals, and ranked sorts the scored entries and cuts them to the
 * limit. The order is fixed, because scoring looks up slots that merge must already have made. The
 * two-list and the any-number entry points share these steps and differ in what they merge and
 * return. Scores stay in fixed point throughout, with wider integers for intermediate products.
 */
#include "vantu/fusion/fuse.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vantu {
namespace {

using Scores = std::vector<std::pair<Uuid, std::int64_t>>;

// Identifier table: the payload per identifier in first-seen order, with a
// fused total once some list scores it.
class Table {
public:
    // Callers pass the summed list lengths, an upper bound, since an identifier found twice takes
    // one slot.
    explicit Table(std::size_t capacity) {
        slot_.reserve(capacity);
        hits_.reserve(capacity);
        totals_.reserve(capacity);
    }

    // The slot number is the index in both hits_ and totals_, so the two vectors must grow
    // together. A new entry starts with an empty total, meaning not scored yet.
    void merge(FusedHit hit) {
        auto [it, inserted] = slot_.try_emplace(hit.id, hits_.size());
        if (inserted) {
            hits_.push_back(std::move(hit));
            totals_.emplace_back();
            return;
        }
        FusedHit& stored = hits_[it->second];
        // Both is sticky: Text then Vector gives Both, and a further Text differs from Both and
        // sets it again. Repeats within one list leave the source alone.
        if (stored.source != hit.source) stored.source = HitSource::Both;
        // The first title present wins; later ones only fill a gap.
        if (!stored.title) stored.title = std::move(hit.title);
        if (!stored.snippet) stored.snippet = std::move(hit.snippet);
    }

    // Throws std::out_of_range for an identifier that was never merged.
    std::optional<std::int64_t>& total(const Uuid& id) { return totals_[slot_.at(id)]; }

    void add(const Uuid& id, std::int64_t term) {
        auto& t = total(id);
        t = fixed_add(t.value_or(0), term);
    }

    // Moves the hits out, so a table can be ranked only once.
    std::vector<FusedHit> ranked(std::size_t limit) {
        std::vector<std::size_t> order;
        order.reserve(hits_.size());
        for (std::size_t i = 0; i < hits_.size(); ++i) {
            // An identifier without a total is left out, not ranked with 0; this happens when each
            // list that holds it has weight 0.
            if (totals_[i]) {
                // Has to be stored before sorting, as the comparison reads it from the hit.
                hits_[i].score = *totals_[i];
                order.push_back(i);
            }
        }
        // Identifiers are unique here, so no two entries compare equal and the unstable sorts
        // still give one fixed order.
        auto by_rank = [this](std::size_t a, std::size_t b) { return fused_order(hits_[a], hits_[b]); };
        if (limit < order.size()) {
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), by_rank);
            order.resize(limit);
        } else {
            std::sort(order.begin(), order.end(), by_rank);
        }
        std::vector<FusedHit> out;
        out.reserve(order.size());
        for (std::size_t i : order) out.push_back(std::move(hits_[i]));
        return out;
    }

private:
    std::unordered_map<Uuid, std::size_t> slot_;
    std::vector<FusedHit> hits_;
    std::vector<std::optional<std::int64_t>> totals_;
};

// Adds 1 / (k + p + 1) for the zero-based index p: with k = 60, first place gives 1/61. A k of 0
// counts as 1.
void add_rrf(Table& table, const std::vector<const Scores*>& lists, std::uint64_t k) {
    const std::uint64_t base = k == 0 ? 1 : k;
    for (const Scores* list : lists) {
        std::unordered_set<Uuid> seen;
        seen.reserve(list->size());
        for (std::uint64_t p = 0; p < list->size(); ++p) {
            const Uuid& id = (*list)[p].first;
            // Repeats are skipped but still use up a place: in A, A, B with k = 60, B gets 1/63.
            if (!seen.insert(id).second) continue;
            std::uint64_t denominator = 0;
            // A denominator beyond 64 bits becomes 0, for which fixed_reciprocal returns 0; the
            // identifier is still scored and so still listed.
            if (__builtin_add_overflow(base, p, &denominator) || __builtin_add_overflow(denominator, 1, &denominator)) {
                denominator = 0;
            }
            table.add(id, fixed_reciprocal(denominator));
        }
    }
}

std::int64_t clamp_fixed(__int128 v) {
    if (v > kFixedMax) return kFixedMax;
    if (v < -kFixedMax) return -kFixedMax;
    return static_cast<std::int64_t>(v);
}

// Weights 3 and 1 on two lists become shares of 0.75 and 0.25. Within a list the scores 10, 6 and
// 2 are normalised to 1, 0.5 and 0.
void add_weighted(Table& table, const std::vector<const Scores*>& lists, const std::vector<double>& weights) {
    const std::size_t n = lists.size();
    std::vector<double> sane(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double w = weights[i];
        sane[i] = std::isfinite(w) && w > 0.0 ? w : 0.0;
    }
    double sum = 0.0;
    // Only weights that have a list count: 1, 1, 2 on two lists gives each a share of one half.
    for (std::size_t i = 0; i < std::min(weights.size(), n); ++i) sum += sane[i];
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0.0;
        if (sum > 0.0) {
            w = i < weights.size() ? sane[i] / sum : 0.0;
        } else {
            w = 1.0 / static_cast<double>(n);
        }
        if (w == 0.0 || lists[i]->empty()) continue;
        const std::int64_t fixed_weight = to_fixed(w);
        const Scores& list = *lists[i];
        std::int64_t lo = list.front().second;
        std::int64_t hi = lo;
        for (const auto& [id, s] : list) {
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        // Taken in 128 bits, because the distance between two 64-bit scores can exceed 64 signed
        // bits.
        const __int128 range = static_cast<__int128>(hi) - lo;
        std::unordered_map<Uuid, std::int64_t> best;
        best.reserve(list.size());
        std::vector<Uuid> order;
        for (const auto& [id, s] : list) {
            // A list whose scores are all equal, or that has one entry, gives each identifier the
            // full 1.0; this also avoids dividing by a zero range.
            std::int64_t v = kFixedOne;
            if (range >= 1) v = clamp_fixed((static_cast<__int128>(s) - lo) * kFixedOne / range);
            if (v < 0) v = 0;
            // A repeated identifier keeps its highest value, so it adds to the total once per
            // list.
            auto [it, inserted] = best.try_emplace(id, v);
            if (inserted) {
                order.push_back(id);
            } else {
                it->second = std::max(it->second, v);
            }
        }
        for (const Uuid& id : order) {
            // The product of two fixed-point values carries the factor 2^32 twice; the division
            // takes one out again.
            table.add(id, clamp_fixed(static_cast<__int128>(fixed_weight) * best[id] / kFixedOne));
        }
    }
}

// Compares the scores as they come, without normalising: an identifier with 5 in one list and 9 in
// another gets 9.
void add_best(Table& table, const std::vector<const Scores*>& lists) {
    for (const Scores* list : lists) {
        for (const auto& [id, s] : *list) {
            auto& t = table.total(id);
            t = t ? std::max(*t, s) : s;
        }
    }
}

std::vector<FusedHit> fuse_ranked_lists(std::vector<TextHit> text_hits, std::vector<VectorHit> vector_hits,
                                        const FusionStrategy& strategy, std::size_t limit) {
    Table table(text_hits.size() + vector_hits.size());
    Scores text_scores;
    Scores vector_scores;
    text_scores.reserve(text_hits.size());
    vector_scores.reserve(vector_hits.size());
    for (auto& hit : text_hits) {
        text_scores.emplace_back(hit.subject_id, hit.score);
        // The 0 is a placeholder that ranked overwrites with the total.
        table.merge(FusedHit{std::move(hit.title), std::move(hit.snippet), hit.subject_id, 0, HitSource::Text});
    }
    for (const auto& hit : vector_hits) {
        vector_scores.emplace_back(hit.subject_id, hit.score);
        table.merge(FusedHit{std::nullopt, std::nullopt, hit.subject_id, 0, HitSource::Vector});
    }
    std::vector<const Scores*> lists;
    if (!text_scores.empty()) lists.push_back(&text_scores);
    if (!vector_scores.empty()) lists.push_back(&vector_scores);
    if (lists.empty() || limit == 0) return {};

    if (const auto* rrf = std::get_if<FusionStrategy::Rrf>(&strategy.value)) {
        add_rrf(table, lists, rrf->k);
    } else if (const auto* weighted = std::get_if<FusionStrategy::Weighted>(&strategy.value)) {
        add_weighted(table, lists, weighted->weights);
    } else {
        add_best(table, lists);
    }
    return table.ranked(limit);
}

}  // namespace

std::expected<std::vector<std::pair<Uuid, std::int64_t>>, FusionError> fuse_ranked_lists(
    std::span<const RankedList> lists, const FusionStrategy& strategy, std::size_t limit) {
    if (const auto* custom = std::get_if<FusionStrategy::Custom>(&strategy.value)) {
        return std::unexpected(FusionError::custom_requires_runtime(custom->name));
    }
    std::size_t total = 0;
    for (const RankedList& list : lists) total += list.size();
    Table table(total);
    std::vector<const Scores*> pointers;
    pointers.reserve(lists.size());
    for (const RankedList& list : lists) {
        pointers.push_back(&list);
        // One source for all lists keeps merge from marking anything Both; only the identifier and
        // score are returned.
        for (const auto& [id, score] : list) table.merge(FusedHit{std::nullopt, std::nullopt, id, 0, HitSource::Text});
    }
    if (total == 0 || limit == 0) return std::vector<std::pair<Uuid, std::int64_t>>{};
    if (const auto* rrf = std::get_if<FusionStrategy::Rrf>(&strategy.value)) {
        add_rrf(table, pointers, rrf->k);
    } else if (const auto* weighted = std::get_if<FusionStrategy::Weighted>(&strategy.value)) {
        add_weighted(table, pointers, weighted->weights);
    } else {
        add_best(table, pointers);
    }
    std::vector<std::pair<Uuid, std::int64_t>> out;
    for (const FusedHit& hit : table.ranked(limit)) out.emplace_back(hit.id, hit.score);
    return out;
}

std::expected<std::vector<FusedHit>, FusionError> fuse(std::vector<TextHit> text_hits,
                                                       std::vector<VectorHit> vector_hits,
                                                       const FusionStrategy& strategy, std::size_t limit) {
    if (const auto* custom = std::get_if<FusionStrategy::Custom>(&strategy.value)) {
        return std::unexpected(FusionError::custom_requires_runtime(custom->name));
    }
    // Emptying the unwanted list is all these two strategies need; the remaining one then goes
    // through add_best.
    if (std::holds_alternative<FusionStrategy::VectorOnly>(strategy.value)) text_hits.clear();
    if (std::holds_alternative<FusionStrategy::KeywordOnly>(strategy.value)) vector_hits.clear();
    return fuse_ranked_lists(std::move(text_hits), std::move(vector_hits), strategy, limit);
}

// Needs no error result, since the strategy passed on is never Custom.
std::vector<FusedHit> fuse_rrf(std::vector<TextHit> text_hits, std::vector<VectorHit> vector_hits, std::uint64_t k,
                               std::size_t limit) {
    return fuse_ranked_lists(std::move(text_hits), std::move(vector_hits), FusionStrategy::rrf(k), limit);
}

}  // namespace vantu
