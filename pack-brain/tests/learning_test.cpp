/*
 * Checks how brain events move Beta posteriors by calling the learning functions directly on
 * states built in memory. The brain_event and feedback helpers build the events, which go through
 * classify_brain_event alone, through apply_brain_event into a recall state, through
 * apply_section_feedback into a section state, or through apply_feedback_event into a whole
 * BrainState. Expected numbers are the starting values plus the evidence of the events, so a
 * change to a prior or a weight shows up in several tests.
 */
#include "vantu/pack_brain/learning.hpp"

#include <gtest/gtest.h>

namespace vantu::brain {
namespace {

using nlohmann::json;

// With the defaults a recall with a target counts as a fast hit: success at 10 us, below the 50000
// us that EvidenceTable pins as the limit.
Event brain_event(std::string verb, std::optional<Uuid> target, json payload = json::object(),
                  EventOutcome outcome = EventOutcome::Success, std::int64_t duration_us = 10) {
    Event e;
    e.id = new_uuid_v4();
    e.namespace_ = "local";
    e.verb = std::move(verb);
    e.target_id = target;
    e.payload = std::move(payload);
    e.outcome = outcome;
    e.duration_us = duration_us;
    return e;
}

Event feedback(const Uuid& target, json payload) { return brain_event("brain.feedback", target, std::move(payload)); }

// Each row applies one event to a fresh state. A recall hit adds 1 to relevance alpha, and to
// temporal alpha up to 50000 us or temporal beta beyond; a miss adds 1 to both betas however fast
// it was. Feedback moves salience by 1 for useful, 1.5 for explicit and 0.5 for implicit signals,
// and a correction adds 2 to the betas of relevance, salience and target. The target starts from
// Beta(1, 1), so {2, 1} is one positive step.
TEST(LearningRule, EvidenceTable) {
    const Uuid t = new_uuid_v4();
    struct Case {
        const char* name;
        Event event;
        BetaPosterior relevance, salience, temporal;
        std::optional<BetaPosterior> target;
    };
    const BetaPosterior r{7, 3}, s{2, 8}, tp{1, 9};
    const std::vector<Case> cases = {
        {"fast recall hit", brain_event("recall", t, {}, EventOutcome::Success, 50000), {8, 3}, s, {2, 9}, {{2, 1}}},
        {"slow recall hit", brain_event("recall", t, {}, EventOutcome::Success, 50001), {8, 3}, s, {1, 10}, {{2, 1}}},
        {"negative duration is fast",
         brain_event("recall", t, {}, EventOutcome::Success, -5),
         {8, 3},
         s,
         {2, 9},
         {{2, 1}}},
        {"denied recall misses", brain_event("recall", t, {}, EventOutcome::Denied), {7, 4}, s, {1, 10}, {}},
        {"recall without target misses", brain_event("recall", std::nullopt), {7, 4}, s, {1, 10}, {}},
        {"search", brain_event("search", t), r, s, tp, {}},
        {"get touches", brain_event("get", t), r, s, tp, {{2, 1}}},
        {"remember touches", brain_event("remember", t), r, s, tp, {{2, 1}}},
        {"useful", feedback(t, {{"signal", "useful"}}), r, {3, 8}, tp, {{2, 1}}},
        {"not_useful", feedback(t, {{"signal", "not_useful"}}), r, {2, 9}, tp, {{1, 2}}},
        {"wrong weighs as not_useful", feedback(t, {{"signal", "wrong"}}), r, {2, 9}, tp, {{1, 2}}},
        {"explicit_positive", feedback(t, {{"signal", "explicit_positive"}}), r, {3.5, 8}, tp, {{2.5, 1}}},
        {"explicit_negative", feedback(t, {{"signal", "explicit_negative"}}), r, {2, 9.5}, tp, {{1, 2.5}}},
        {"implicit_positive", feedback(t, {{"signal", "implicit_positive"}}), r, {2.5, 8}, tp, {{1.5, 1}}},
        {"implicit_negative", feedback(t, {{"signal", "implicit_negative"}}), r, {2, 8.5}, tp, {{1, 1.5}}},
        {"correction", feedback(t, {{"signal", "correction"}}), {7, 5}, {2, 10}, tp, {{1, 3}}},
        {"capitalised signal is ignored", feedback(t, {{"signal", "Useful"}}), r, s, tp, {}},
        {"feedback without target is ignored",
         brain_event("brain.feedback", std::nullopt, {{"signal", "useful"}}),
         r,
         s,
         tp,
         {}},
        {"payload that is no object is ignored", feedback(t, json::array({"useful"})), r, s, tp, {}},
        {"pack-prefixed verb is ignored", brain_event("memory.recall", t), r, s, tp, {}},
        {"other verb is ignored", brain_event("link", t), r, s, tp, {}},
    };
    for (const auto& c : cases) {
        BalancedRecallState state = BalancedRecallState::at_priors(10);
        apply_brain_event(state, c.event);
        // An ignored event still counts, so the total is 1 even where no posterior moves.
        EXPECT_EQ(state.total_events, 1u) << c.name;
        EXPECT_EQ(state.relevance, c.relevance) << c.name;
        EXPECT_EQ(state.salience, c.salience) << c.name;
        EXPECT_EQ(state.temporal, c.temporal) << c.name;
        if (c.target) {
            ASSERT_EQ(state.entity_posteriors.count(t), 1u) << c.name;
            EXPECT_EQ(state.entity_posteriors.at(t), *c.target) << c.name;
        } else {
            // A row without a target posterior means that the event must not admit an entity, not
            // even at its start value.
            EXPECT_TRUE(state.entity_posteriors.empty()) << c.name;
        }
    }
}

TEST(LearningRule, SectionSignalsAreAllOrNothingAndDroppedForCanonicalSignals) {
    const Uuid t = new_uuid_v4();
    // Yields the section map only when the event classifies as a verdict; other feedback gives
    // nullopt, the same as a refused map.
    auto sections_of = [](const Event& e) {
        auto c = classify_brain_event(e);
        const auto* v = std::get_if<VerdictFeedback>(&c);
        return v ? v->section_signals : std::nullopt;
    };
    auto good = sections_of(feedback(t, {{"signal", "useful"}, {"section_signals", {{"overview", "wrong"}}}}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->at(SectionType::Overview), FeedbackVerdict::Wrong);
    // One unknown section, intro, drops the valid overview entry with it. The next two checks
    // cover an unknown verdict and a value that is no object.
    EXPECT_FALSE(sections_of(
        feedback(t, {{"signal", "useful"}, {"section_signals", {{"overview", "useful"}, {"intro", "useful"}}}})));
    EXPECT_FALSE(sections_of(feedback(t, {{"signal", "useful"}, {"section_signals", {{"overview", "great"}}}})));
    EXPECT_FALSE(sections_of(feedback(t, {{"signal", "useful"}, {"section_signals", "overview"}})));

    auto canonical = classify_brain_event(feedback(
        t, {{"signal", "correction"}, {"section_signals", {{"overview", "useful"}}}, {"served_by_profile_id", "p"}}));
    // A correction classifies as SignalFeedback and not as a verdict, yet it keeps the serving
    // profile.
    ASSERT_TRUE(std::holds_alternative<SignalFeedback>(canonical));
    EXPECT_EQ(std::get<SignalFeedback>(canonical).serving_profile, "p");

    // The verdict still moves salience and the target when the sections are refused.
    BalancedRecallState state = BalancedRecallState::at_priors(10);
    apply_brain_event(state, feedback(t, {{"signal", "useful"}, {"section_signals", {{"intro", "useful"}}}}));
    EXPECT_EQ(state.salience, (BetaPosterior{3, 8}));
}

TEST(LearningRule, TheFirstAdmittedItemIsEvictedAtCapacity) {
    BalancedRecallState state = BalancedRecallState::at_priors(10000);
    std::vector<Uuid> ids;
    // Fills the queue exactly to its capacity, so nothing is evicted before the newcomer arrives.
    for (int i = 0; i < 10000; ++i) {
        ids.push_back(new_uuid_v4());
        apply_brain_event(state, brain_event("get", ids.back()));
    }
    // Fresh evidence for the first item does not move it back in the queue.
    apply_brain_event(state, brain_event("get", ids.front()));
    EXPECT_EQ(state.entity_posteriors.at(ids.front()), (BetaPosterior{3, 1}));
    const Uuid newcomer = new_uuid_v4();
    apply_brain_event(state, brain_event("get", newcomer));
    EXPECT_EQ(state.entity_posteriors.size(), 10000u);
    // The newcomer is item 10001, so one has to go: the first admitted, although its evidence is
    // the strongest. The second stays.
    EXPECT_EQ(state.entity_posteriors.count(ids.front()), 0u);
    EXPECT_EQ(state.entity_posteriors.count(ids[1]), 1u);
    EXPECT_EQ(state.entity_posteriors.count(newcomer), 1u);
    EXPECT_EQ(state.entity_order.back(), newcomer);
}

TEST(SectionFeedback, MovesPosteriorsCountsAndLowersTheEpoch) {
    const Uuid t = new_uuid_v4();
    auto with = [&](json sections, std::string signal = "useful") {
        return feedback(t, {{"signal", signal}, {"section_signals", std::move(sections)}});
    };
    // No priors are given, so each section starts at the filler Beta(2, 2).
    SectionPosteriorState s = section_state_from_priors({});
    s = apply_section_feedback(s, with({{"overview", "useful"}, {"core_model", "not_useful"}, {"formalism", "wrong"}}));
    EXPECT_EQ(s.posteriors.at(SectionType::Overview), (BetaPosterior{3, 2}));
    EXPECT_EQ(s.posteriors.at(SectionType::CoreModel), (BetaPosterior{2, 3}));
    // For a section, wrong weighs 2 and not_useful 1, unlike the target item in EvidenceTable,
    // where both weigh 1.
    EXPECT_EQ(s.posteriors.at(SectionType::Formalism), (BetaPosterior{2, 4}));
    EXPECT_EQ(s.priors.at(SectionType::Overview), (BetaPosterior{2, 2}));
    EXPECT_EQ(s.total_events, 1u);
    // One down from the 50 a new section state starts with.
    EXPECT_EQ(s.exploration_epoch, 49u);

    // An empty object counts; a partly invalid map and canonical signals change nothing.
    s = apply_section_feedback(s, with(json::object()));
    EXPECT_EQ(s.total_events, 2u);
    EXPECT_EQ(s.exploration_epoch, 48u);
    const SectionPosteriorState before = s;
    EXPECT_EQ(apply_section_feedback(s, with({{"overview", "useful"}, {"summary", "useful"}})), before);
    EXPECT_EQ(apply_section_feedback(s, with({{"overview", "useful"}}, "explicit_positive")), before);

    // A section without a posterior is skipped; the epoch stops at 0.
    s.posteriors.erase(SectionType::Other);
    s.exploration_epoch = 0;
    s = apply_section_feedback(s, with({{"other", "useful"}}));
    EXPECT_EQ(s.posteriors.count(SectionType::Other), 0u);
    EXPECT_EQ(s.exploration_epoch, 0u);
    // The two refused events did not count, but this one does, although its section was skipped.
    EXPECT_EQ(s.total_events, 3u);
}

// Above a sum of 100 the distance from the prior is scaled down until the sum is 100 again. From
// {98, 2} with prior {2, 2}, wrong makes {98, 4}, sum 102; the factor is (100 - 4) / (102 - 4) =
// 0.9796, so alpha is 2 + 96 * 0.9796 = 96.04 and beta 2 + 2 * 0.9796 = 3.96. useful makes {99,
// 2}, factor 96 / 97, which lands back on {98, 2}.
TEST(SectionFeedback, CapPullsTowardThePrior) {
    const Uuid t = new_uuid_v4();
    auto signal_on_overview = [&](const char* verdict) {
        return feedback(t, {{"signal", "useful"}, {"section_signals", {{"overview", verdict}}}});
    };
    SectionPosteriorState s = section_state_from_priors({});
    s.posteriors[SectionType::Overview] = {98, 2};
    const auto useful = apply_section_feedback(s, signal_on_overview("useful"));
    EXPECT_EQ(useful.posteriors.at(SectionType::Overview), (BetaPosterior{98, 2}));
    const auto wrong = apply_section_feedback(s, signal_on_overview("wrong"));
    EXPECT_DOUBLE_EQ(wrong.posteriors.at(SectionType::Overview).alpha, 96.0408163265306);
    EXPECT_DOUBLE_EQ(wrong.posteriors.at(SectionType::Overview).beta, 3.9591836734693877);

    s.posteriors[SectionType::Overview] = {97, 2};  // reaches exactly 100: no cap
    EXPECT_EQ(apply_section_feedback(s, signal_on_overview("useful")).posteriors.at(SectionType::Overview),
              (BetaPosterior{98, 2}));

    // A prior of 100 or more (never created, possible in old stored rows):
    // the posterior falls back to the prior instead of going negative.
    s.priors[SectionType::Overview] = {150, 50};
    s.posteriors[SectionType::Overview] = {150, 50};
    // wrong makes {150, 52}, where the same scaling has the factor (100 - 200) / (202 - 200) = -50
    // and would give a beta of 50 - 100 = -50.
    const auto guarded = apply_section_feedback(s, signal_on_overview("wrong"));
    EXPECT_EQ(guarded.posteriors.at(SectionType::Overview), (BetaPosterior{150, 50}));
}

TEST(FeedbackEvent, GoesToTheServingProfilesStatesAndRefreshesRecords) {
    const Uuid t = new_uuid_v4();
    BrainState s = BrainState::make();
    ProfileRecord p = default_recall_profile();
    p.id = "p";
    s.profiles["p"] = p;
    s.profile_states["p"] = BalancedRecallState::at_priors(10);
    s.section_states["p"] = default_section_state();
    s.profiles["q"] = p;  // a profile with no recall state of its own
    s.profiles["q"].id = "q";

    apply_feedback_event(s, feedback(t, {{"signal", "useful"},
                                         {"served_by_profile_id", "p"},
                                         {"section_signals", {{"overview", "useful"}}}}));
    EXPECT_EQ(s.profile_states.at("p").salience, (BetaPosterior{3, 8}));
    EXPECT_EQ(s.profiles.at("p").total_events, 1u);
    // Read through current_state_snapshot because the JSON stored in the record can be behind the
    // live state of a followed profile.
    EXPECT_EQ((*current_state_snapshot(s, s.profiles.at("p")))["salience"]["alpha"], 3.0);
    EXPECT_EQ(s.section_states.at("p").posteriors.at(SectionType::Overview), (BetaPosterior{3, 2}));
    // The event goes to one recall state: with p serving, the default state sees nothing.
    EXPECT_EQ(s.balanced_recall.total_events, 0u);

    // q has a record but no recall state, so the feedback lands in balanced_recall and the default
    // record's count goes up.
    apply_feedback_event(s, feedback(t, {{"signal", "useful"}, {"served_by_profile_id", "q"}}));
    EXPECT_EQ(s.balanced_recall.salience, (BetaPosterior{3, 8}));
    EXPECT_EQ(s.profiles.at("balanced-recall-v1").total_events, 1u);
    // A serving profile that is not a string falls back to the default id.
    EXPECT_EQ(serving_profile_of(feedback(t, {{"served_by_profile_id", 5}})), "balanced-recall-v1");
}

}  // namespace
}  // namespace vantu::brain
