/*
 * Answers the fold verb: from a list of scored, sized candidates it selects those that fit a size
 * budget. handle_fold reads and checks the input, drops low scores, applies category weights,
 * ranks by key, then picks either greedily or with a factor that depends on how often a category
 * was picked. Entries point at the candidates and picks point at the entries, so neither list may
 * be resized or reordered once pointers into it exist.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>

#include "../handlers.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

// The diversity picks rescan the remaining list for every pick.
constexpr std::size_t kMaxFoldCandidates = 10000;

// handle_fold reads these by position (0 candidates, 1 budget, 2 min_score, 3 category_weights, 4
// diversity_bias, 5 epistemic_weight), so a change of order has to be made in both places.
constexpr jr::Field kFoldFields[] = {
    {"candidates", FT::Any, PR::Required},     {"budget", FT::U64, PR::Required},
    {"min_score", FT::F32, PR::Optional},      {"category_weights", FT::Any, PR::Optional},
    {"diversity_bias", FT::F32, PR::Optional}, {"epistemic_weight", FT::F32, PR::Optional},
};
constexpr jr::RecordSpec kFoldSpec{"FoldParams", kFoldFields, jr::UnknownKeys::Ignore};

struct FoldEntry {
    const FoldCandidate* candidate;
    float score;  // the candidate's score times its category weight
    float key;    // the ranking key
};

// IEEE 754 totalOrder of single-precision values as a signed integer.
std::int32_t fold_total_order_key(float v) {
    const auto bits = std::bit_cast<std::int32_t>(v);
    // Flipping the low 31 bits reverses the order among negatives, whose magnitude bits grow as
    // the value falls. For example, -0.0 has the bits 0x80000000 and becomes -1, just below +0.0
    // at 0.
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}

bool fold_key_greater(float a, float b) { return fold_total_order_key(a) > fold_total_order_key(b); }

// A missing information gain counts as 0. With score 0.5, weight 0.5 and gain 0.5 the key is 0.75,
// while the reported score stays 0.5.
float fold_ranking_key(float score, const FoldCandidate& c, float epistemic_weight) {
    if (epistemic_weight == 0.0f) return score;
    const float gain = c.information_gain.value_or(0.0f);
    const float product = epistemic_weight * gain;
    return score + product;
}

json fold_item(const FoldEntry& e) {
    const FoldCandidate& c = *e.candidate;
    return json{{"category", c.category ? json(*c.category) : json(nullptr)},
                {"content", c.content ? *c.content : json(nullptr)},
                {"id", c.id},
                {"score", static_cast<double>(e.score)},
                {"size", c.size}};
}

std::string fold_not_finite(std::string_view what) { return std::string(what) + " must be a finite number"; }

// Entries whose working score is finite and at least the minimum.
void fold_keep_passing(std::vector<FoldEntry>& entries, float min_score) {
    // The finite test matters after weighting, where the product of two finite floats can overflow
    // to infinity.
    std::erase_if(entries, [&](const FoldEntry& e) { return !std::isfinite(e.score) || !(e.score >= min_score); });
}

std::vector<const FoldEntry*> fold_greedy(const std::vector<FoldEntry>& sorted, std::uint64_t budget,
                                          std::uint64_t& used) {
    std::vector<const FoldEntry*> picked;
    for (const auto& e : sorted) {
        const std::uint64_t room = used >= budget ? 0 : budget - used;
        // An entry that is too large is passed over without ending the walk: with budget 10 and
        // sizes 6, 5, 4 the first and third are taken. Comparing with the remaining room keeps
        // used from passing the budget or wrapping.
        if (e.candidate->size <= room) {
            picked.push_back(&e);
            used += e.candidate->size;
        }
    }
    return picked;
}

std::vector<const FoldEntry*> fold_diverse(const std::vector<FoldEntry>& sorted, std::uint64_t budget, float bias,
                                           std::uint64_t& used) {
    // Each category gets a slot for its count of selected entries; entries
    // without a category share none.
    constexpr std::size_t kNoCategory = static_cast<std::size_t>(-1);
    // The keys are views of the candidates' category strings, which have to outlive this map.
    std::map<std::string_view, std::size_t> slots;
    std::vector<std::size_t> slot_of(sorted.size(), kNoCategory);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (const auto& c = sorted[i].candidate->category) slot_of[i] = slots.emplace(*c, slots.size()).first->second;
    }
    std::vector<float> counts(slots.size(), 0.0f);
    // The factor is 1 - bias * n / (n + 1), where n counts earlier picks from the same category.
    // With bias 0.5 and one earlier pick, a key of 0.8 becomes 0.8 * 0.75 = 0.6; with none it
    // stays 0.8.
    auto adjusted = [&](std::size_t i) {
        const float n = slot_of[i] == kNoCategory ? 0.0f : counts[slot_of[i]];
        const float p = bias * n;
        const float q = p / (n + 1.0f);
        const float f = 1.0f - q;
        return sorted[i].key * f;
    };
    std::vector<std::size_t> working(sorted.size());
    for (std::size_t i = 0; i < working.size(); ++i) working[i] = i;
    std::vector<const FoldEntry*> picked;
    // Requiring used to be below budget also keeps the unsigned subtraction for room from
    // wrapping.
    while (!working.empty() && used < budget) {
        const std::uint64_t room = budget - used;
        std::size_t best = working.size();
        float best_key = 0;
        for (std::size_t w = 0; w < working.size(); ++w) {
            const FoldEntry& e = sorted[working[w]];
            if (e.candidate->size > room) continue;
            const float k = adjusted(working[w]);
            // A best equal to the list size means that no fitting entry has been met in this
            // round.
            if (best == working.size()) {
                best = w;
                best_key = k;
                continue;
            }
            const FoldEntry& b = sorted[working[best]];
            bool wins;
            if (fold_total_order_key(k) != fold_total_order_key(best_key))
                wins = fold_key_greater(k, best_key);
            else if (e.candidate->size != b.candidate->size)
                wins = e.candidate->size < b.candidate->size;
            else
                wins = e.candidate->id >= b.candidate->id;
            if (wins) {
                best = w;
                best_key = k;
            }
        }
        // Nothing left fits, and the room never grows, so another round could not find anything
        // either.
        if (best == working.size()) break;
        const std::size_t chosen = working[best];
        // The last element fills the gap, which avoids shifting the rest; working therefore loses
        // its sorted order after the first picks.
        working[best] = working.back();
        working.pop_back();
        if (slot_of[chosen] != kNoCategory) counts[slot_of[chosen]] += 1.0f;
        used += sorted[chosen].candidate->size;
        picked.push_back(&sorted[chosen]);
    }
    return picked;
}

}  // namespace

VerbResult handle_fold(const Pack&, VerbCall call) {
    auto params = read_params(kFoldSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    // The candidates field is required, so a record that was read without error has it and the
    // dereference holds; the same goes for budget.
    auto candidates = read_fold_candidates(*params->raw(0));
    if (!candidates) return std::unexpected(bad_params(candidates.error()));
    const json* weights_json = params->raw(3);
    auto weights = read_category_weights(weights_json ? *weights_json : json());
    if (!weights) return std::unexpected(bad_params(weights.error()));
    const std::uint64_t budget = *params->u64(1);
    const auto min_score = params->f32(2);
    const auto bias = params->f32(4);
    const auto epistemic = params->f32(5);

    if (min_score && !std::isfinite(*min_score))
        return std::unexpected(RuntimeError::invalid_input(fold_not_finite("min_score")));
    if (bias && !std::isfinite(*bias))
        return std::unexpected(RuntimeError::invalid_input(fold_not_finite("diversity_bias")));
    if (epistemic && !std::isfinite(*epistemic))
        return std::unexpected(RuntimeError::invalid_input(fold_not_finite("epistemic_weight")));
    if (*weights) {
        // read_category_weights turns a number too large for a float into infinity, so such a
        // weight is refused here and named by its key.
        for (const auto& [key, w] : **weights) {
            if (!std::isfinite(w))
                return std::unexpected(
                    RuntimeError::invalid_input(fold_not_finite("category_weights[" + quoted_input(key) + "]")));
        }
    }
    for (std::size_t i = 0; i < candidates->size(); ++i) {
        const FoldCandidate& c = (*candidates)[i];
        const std::string at = "candidates[" + std::to_string(i) + "]";
        if (!std::isfinite(c.score))
            return std::unexpected(RuntimeError::invalid_input(fold_not_finite(at + ".score")));
        if (c.information_gain && !std::isfinite(*c.information_gain))
            return std::unexpected(RuntimeError::invalid_input(fold_not_finite(at + ".information_gain")));
    }
    if (candidates->size() > kMaxFoldCandidates)
        return std::unexpected(RuntimeError::invalid_input("fold takes at most 10000 candidates, got " +
                                                           std::to_string(candidates->size())));

    const float floor = min_score.value_or(0.0f);
    const float epistemic_weight = epistemic.value_or(0.0f);
    std::vector<FoldEntry> entries;
    entries.reserve(candidates->size());
    for (const auto& c : *candidates) entries.push_back(FoldEntry{&c, c.score, 0.0f});
    // The raw score has to pass first, so a weight above 1 cannot bring back a candidate that
    // started below the minimum.
    fold_keep_passing(entries, floor);
    if (*weights && !(*weights)->empty()) {
        for (auto& e : entries) {
            if (!e.candidate->category) continue;
            auto it = (*weights)->find(*e.candidate->category);
            // A negative weight counts as 0. A score of 0.6 with weight 0.5 becomes 0.3, which the
            // second pass drops when min_score is 0.4. A category without a weight keeps its
            // score.
            if (it != (*weights)->end()) e.score = std::max(it->second, 0.0f) * e.score;
        }
        fold_keep_passing(entries, floor);
    }
    for (auto& e : entries) e.key = fold_ranking_key(e.score, *e.candidate, epistemic_weight);
    // Equal keys put the smaller size first, then the smaller id; candidates equal in all three
    // keep their input order.
    std::stable_sort(entries.begin(), entries.end(), [](const FoldEntry& a, const FoldEntry& b) {
        if (fold_total_order_key(a.key) != fold_total_order_key(b.key)) return fold_key_greater(a.key, b.key);
        if (a.candidate->size != b.candidate->size) return a.candidate->size < b.candidate->size;
        return a.candidate->id < b.candidate->id;
    });

    std::uint64_t used = 0;
    const float diversity = bias.value_or(0.0f);
    const auto picked =
        diversity == 0.0f ? fold_greedy(entries, budget, used) : fold_diverse(entries, budget, diversity, used);
    json selected = json::array();
    for (const FoldEntry* e : picked) selected.push_back(fold_item(*e));
    return json{
        {"budget", budget}, {"selected", std::move(selected)}, {"selected_count", picked.size()}, {"total_size", used}};
}

}  // namespace vantu::knowledge
