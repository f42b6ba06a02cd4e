/*
 * Learns from events by adding weight to Beta posteriors, alpha for evidence in favour and beta
 * for evidence against. classify_brain_event reduces an event to one variant case, which
 * apply_brain_event applies to a recall state and apply_section_feedback to section posteriors.
 * apply_feedback_event chooses the recall state, copies its event count to the profile record that
 * follows it and marks that record in followed_state_snapshots, so its snapshot can be taken from
 * the live state later. Entity posteriors stay bounded as long as entity_posteriors and
 * entity_order change together.
 */
#include "vantu/pack_brain/learning.hpp"

#include <cmath>

namespace vantu::brain {

using nlohmann::json;

namespace {

// The position in each list is the enumerator value: the two parse functions cast the index they
// find, so the order here has to match FeedbackSignal and FeedbackVerdict.
constexpr std::string_view kSignalNames[] = {"explicit_positive", "explicit_negative", "implicit_positive",
                                             "implicit_negative", "correction"};
constexpr std::string_view kVerdictNames[] = {"useful", "not_useful", "wrong"};

// The bound is inclusive: a recall that took exactly 50000 counts as fast, one of 50001 as slow.
constexpr std::int64_t kFastRecallUs = 50000;
constexpr double kSectionCap = 100.0;

enum class EvidenceSide { For, Against };

void add_evidence(BetaPosterior& p, EvidenceSide side, double weight) {
    (side == EvidenceSide::For ? p.alpha : p.beta) += weight;
}

void apply_entity_increment(BalancedRecallState& s, const Uuid& id, EvidenceSide side, double weight) {
    // A known entity keeps its place in entity_order, so eviction goes by when it was first added,
    // not by when it was last used.
    if (auto it = s.entity_posteriors.find(id); it != s.entity_posteriors.end()) {
        add_evidence(it->second, side, weight);
        return;
    }
    // Room is made before inserting. The oldest id leaves the map and the queue together; if it
    // stayed in one of them, later evictions would remove the wrong entry or none.
    if (s.entity_posteriors.size() >= s.capacity && !s.entity_order.empty()) {
        s.entity_posteriors.erase(s.entity_order.front());
        s.entity_order.pop_front();
    }
    // A new entity starts at alpha 1 and beta 1 before its first evidence counts. A first negative
    // signal of weight 1.5 thus leaves alpha 1 and beta 2.5.
    BetaPosterior fresh{1.0, 1.0};
    add_evidence(fresh, side, weight);
    s.entity_posteriors.emplace(id, fresh);
    s.entity_order.push_back(id);
}

struct SignalEvidence {
    EvidenceSide side;
    double weight;
};

SignalEvidence signal_evidence(FeedbackSignal signal) {
    switch (signal) {
        case FeedbackSignal::ExplicitPositive: return {EvidenceSide::For, 1.5};
        case FeedbackSignal::ExplicitNegative: return {EvidenceSide::Against, 1.5};
        case FeedbackSignal::ImplicitPositive: return {EvidenceSide::For, 0.5};
        case FeedbackSignal::ImplicitNegative: return {EvidenceSide::Against, 0.5};
        case FeedbackSignal::Correction: return {EvidenceSide::Against, 2.0};
    }
    // Reached only for a value outside the listed signals; the zero weight leaves the posterior
    // sums unchanged.
    return {EvidenceSide::Against, 0.0};
}

// All-or-nothing reading of a payload's section signals.
std::optional<std::map<SectionType, FeedbackVerdict>> read_section_signals(const json& payload) {
    auto it = payload.find("section_signals");
    // An absent or non-object field yields no signals. An empty object yields an empty map, which
    // still counts as present in apply_section_feedback.
    if (it == payload.end() || !it->is_object()) return std::nullopt;
    std::map<SectionType, FeedbackVerdict> out;
    for (const auto& [key, value] : it->items()) {
        auto type = section_type_from_name(key);
        if (!type) return std::nullopt;
        // A verdict may be a plain string or an object with one key whose value is null, so
        // "useful" and {"useful":null} mean the same.
        std::optional<FeedbackVerdict> verdict;
        if (value.is_string()) {
            verdict = parse_feedback_verdict(value.get_ref<const std::string&>());
        } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
            verdict = parse_feedback_verdict(value.begin().key());
        }
        if (!verdict) return std::nullopt;
        out[*type] = *verdict;
    }
    return out;
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Pulls a posterior whose sum passed the cap back toward its prior.
void cap_section_posterior(BetaPosterior& p, const BetaPosterior& prior) {
    const double s = p.alpha + p.beta;
    if (!(s > kSectionCap)) return;
    const double prior_sum = prior.alpha + prior.beta;
    // A prior that already reaches the cap leaves no room for evidence, so the posterior falls
    // back to it. This also keeps the divisor below positive.
    if (!(prior_sum < kSectionCap)) {
        p = prior;
        return;
    }
    // Scales the evidence beyond the prior so that the sum becomes 100 and its ratio is kept. With
    // prior 2 and 2 and posterior 82 and 42, f is 96 / 120 = 0.8, giving 66 and 34.
    const double f = (kSectionCap - prior_sum) / (s - prior_sum);
    BetaPosterior capped{f * (p.alpha - prior.alpha) + prior.alpha, f * (p.beta - prior.beta) + prior.beta};
    p = positive_finite(capped.alpha) && positive_finite(capped.beta) ? capped : prior;
}

}  // namespace

std::span<const std::string_view> feedback_signal_names() { return kSignalNames; }
std::span<const std::string_view> feedback_verdict_names() { return kVerdictNames; }

std::optional<FeedbackSignal> parse_feedback_signal(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kSignalNames); ++i)
        if (kSignalNames[i] == text) return static_cast<FeedbackSignal>(i);
    return std::nullopt;
}

std::optional<FeedbackVerdict> parse_feedback_verdict(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kVerdictNames); ++i)
        if (kVerdictNames[i] == text) return static_cast<FeedbackVerdict>(i);
    return std::nullopt;
}

ClassifiedEvent classify_brain_event(const Event& event) {
    const std::string& verb = event.verb;
    if (verb == "get" || verb == "remember") {
        if (event.target_id) return Touch{*event.target_id};
        return Ignored{};
    }
    if (verb == "recall") {
        // A recall that succeeded but names no target counts as a miss, just like a failed one.
        if (event.outcome == EventOutcome::Success && event.target_id)
            return RecallHit{*event.target_id, event.duration_us};
        return RecallMiss{};
    }
    if (verb == "search") return SearchEvent{event.duration_us};
    if (verb != "brain.feedback" || !event.target_id) return Ignored{};

    std::string signal;
    std::optional<std::string> serving;
    std::optional<std::map<SectionType, FeedbackVerdict>> sections;
    if (event.payload.is_object()) {
        if (auto it = event.payload.find("signal"); it != event.payload.end() && it->is_string())
            signal = it->get<std::string>();
        if (auto it = event.payload.find("served_by_profile_id"); it != event.payload.end() && it->is_string())
            serving = it->get<std::string>();
        sections = read_section_signals(event.payload);
    }
    // Signal and verdict names share one payload field and have no name in common, so the order of
    // the two tests does not matter. Section signals are passed on with a verdict and dropped with
    // a plain signal.
    if (auto s = parse_feedback_signal(signal)) return SignalFeedback{std::move(serving), *event.target_id, *s};
    if (auto v = parse_feedback_verdict(signal))
        return VerdictFeedback{std::move(serving), *event.target_id, std::move(sections), *v};
    return Ignored{};
}

void apply_brain_event(BalancedRecallState& s, const Event& event) {
    // Counted before classification, so searches and ignored events raise the total too, although
    // they change no posterior.
    s.total_events += 1;
    const ClassifiedEvent classified = classify_brain_event(event);
    if (const auto* hit = std::get_if<RecallHit>(&classified)) {
        s.relevance.alpha += 1;
        add_evidence(s.temporal, hit->duration_us <= kFastRecallUs ? EvidenceSide::For : EvidenceSide::Against, 1);
        apply_entity_increment(s, hit->target, EvidenceSide::For, 1);
    } else if (std::holds_alternative<RecallMiss>(classified)) {
        s.relevance.beta += 1;
        s.temporal.beta += 1;
    } else if (const auto* verdict = std::get_if<VerdictFeedback>(&classified)) {
        // NotUseful and Wrong weigh the same here; the double weight for Wrong applies to section
        // posteriors alone.
        const EvidenceSide side =
            verdict->verdict == FeedbackVerdict::Useful ? EvidenceSide::For : EvidenceSide::Against;
        add_evidence(s.salience, side, 1);
        apply_entity_increment(s, verdict->target, side, 1);
    } else if (const auto* sig = std::get_if<SignalFeedback>(&classified)) {
        const SignalEvidence ev = signal_evidence(sig->signal);
        add_evidence(s.salience, ev.side, ev.weight);
        // A correction also counts against relevance, on top of the 2.0 it adds to the beta of
        // salience and of the entity.
        if (sig->signal == FeedbackSignal::Correction) s.relevance.beta += 2;
        apply_entity_increment(s, sig->target, ev.side, ev.weight);
    } else if (const auto* touch = std::get_if<Touch>(&classified)) {
        apply_entity_increment(s, touch->target, EvidenceSide::For, 1);
    }
}

SectionPosteriorState apply_section_feedback(SectionPosteriorState state, const Event& event) {
    const ClassifiedEvent classified = classify_brain_event(event);
    const auto* verdict = std::get_if<VerdictFeedback>(&classified);
    // Without section signals the state goes back untouched, count and epoch included.
    if (verdict == nullptr || !verdict->section_signals) return state;
    state.total_events += 1;
    for (const auto& [type, signal] : *verdict->section_signals) {
        auto post = state.posteriors.find(type);
        // Sections the state does not track are skipped, not created, but the event still counts
        // and the epoch still goes down.
        if (post == state.posteriors.end()) continue;
        switch (signal) {
            case FeedbackVerdict::Useful: post->second.alpha += 1.0; break;
            case FeedbackVerdict::NotUseful: post->second.beta += 1.0; break;
            case FeedbackVerdict::Wrong: post->second.beta += 2.0; break;
        }
        if (auto prior = state.priors.find(type); prior != state.priors.end())
            cap_section_posterior(post->second, prior->second);
    }
    // The test stops the countdown at zero.
    if (state.exploration_epoch > 0) state.exploration_epoch -= 1;
    return state;
}

std::string serving_profile_of(const Event& event) {
    if (event.payload.is_object()) {
        if (auto it = event.payload.find("served_by_profile_id"); it != event.payload.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::string(kDefaultProfileId);
}

void apply_feedback_event(BrainState& state, const Event& event) {
    const std::string profile = serving_profile_of(event);
    auto own = state.profile_states.find(profile);
    // The records' state_snapshot copies follow lazily (current_state_snapshot).
    const bool own_state = profile != kDefaultProfileId && own != state.profile_states.end();
    // A profile without its own recall state, and the default profile in any case, learns into
    // balanced_recall. The default record then follows the change, not the record of the serving
    // profile.
    BalancedRecallState& recall = own_state ? own->second : state.balanced_recall;
    const std::string followed = own_state ? profile : std::string(kDefaultProfileId);
    apply_brain_event(recall, event);
    if (auto rec = state.profiles.find(followed); rec != state.profiles.end()) {
        rec->second.total_events = recall.total_events;
        state.followed_state_snapshots.insert(followed);
    }
    // Sections are looked up by the serving profile even when the recall update went to the
    // default one.
    if (auto sec = state.section_states.find(profile); sec != state.section_states.end())
        sec->second = apply_section_feedback(std::move(sec->second), event);
}

}  // namespace vantu::brain
