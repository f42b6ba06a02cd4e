// How the brain learns from events: each event is classified, then adds
// fixed weights of evidence to a recall state's three posteriors and to the
// posterior of the item it names; verdict feedback with section signals also
// moves a profile's section posteriors.
//
// Contract: pure functions over states the caller owns; nothing fails. An
// event the rule does not understand only counts in `total_events`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vantu/pack_brain/state.hpp"
#include "vantu/types/event.hpp"

namespace vantu::brain {

enum class FeedbackSignal : std::uint8_t {
    ExplicitPositive,
    ExplicitNegative,
    ImplicitPositive,
    ImplicitNegative,
    Correction
};
enum class FeedbackVerdict : std::uint8_t { Useful, NotUseful, Wrong };

// "explicit_positive", ... in order.
std::span<const std::string_view> feedback_signal_names();
// "useful", "not_useful", "wrong".
std::span<const std::string_view> feedback_verdict_names();
std::optional<FeedbackSignal> parse_feedback_signal(std::string_view text);
std::optional<FeedbackVerdict> parse_feedback_verdict(std::string_view text);

struct RecallHit {
    Uuid target;
    std::int64_t duration_us = 0;
};
struct RecallMiss {};
struct SearchEvent {
    std::int64_t duration_us = 0;
};
struct VerdictFeedback {
    std::optional<std::string> serving_profile;
    Uuid target;
    std::optional<std::map<SectionType, FeedbackVerdict>> section_signals;
    FeedbackVerdict verdict = FeedbackVerdict::Useful;
};
struct SignalFeedback {
    std::optional<std::string> serving_profile;
    Uuid target;
    FeedbackSignal signal = FeedbackSignal::ExplicitPositive;
};
struct Touch {
    Uuid target;
};
struct Ignored {};

using ClassifiedEvent =
    std::variant<RecallHit, RecallMiss, SearchEvent, VerdictFeedback, SignalFeedback, Touch, Ignored>;

// Verbs "get", "remember", "recall", "search" and "brain.feedback" (exact
// case) get classes of their own; everything else is Ignored.
ClassifiedEvent classify_brain_event(const Event& event);

// Applies one event: total_events + 1 always, then the scalar and the
// per-item evidence of the event's class (a recall of 50 ms or less counts
// as fast). A new item is admitted at (1, 1), evicting the first admitted one
// when the state is full.
void apply_brain_event(BalancedRecallState& state, const Event& event);

// Verdict feedback with section signals only: total_events + 1, useful adds
// 1 to alpha, not_useful 1 to beta, wrong 2 to beta (sections without a
// posterior skipped), a posterior past 100 pulled back toward its prior to a
// sum of 100 (never below the prior, never to a non-positive value), and the
// exploration epoch lowered by 1 down to 0. Other events change nothing.
SectionPosteriorState apply_section_feedback(SectionPosteriorState state, const Event& event);

// The profile that served a logged feedback event: the payload's
// "served_by_profile_id" when it is a string, else "balanced-recall-v1".
std::string serving_profile_of(const Event& event);

// Applies an accepted feedback event to the brain state as recorded: to the
// serving profile's recall state (the default one when the profile has none,
// then the default record is refreshed; otherwise that profile's record
// follows its state), then to the serving profile's section state, if any.
// Live feedback and replay both go through here.
void apply_feedback_event(BrainState& state, const Event& event);

}  // namespace vantu::brain
