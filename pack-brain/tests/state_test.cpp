/*
 * Checks how brain state behaves in memory: what a new state holds, what a reset restores or
 * keeps, which profile a request resolves to, and how section weights, Beta figures, times and
 * seed priors are computed. Most tests start from BrainState::make, change its public maps
 * directly and call one free function on it. A profile's data is spread over profiles,
 * profile_states and section_states under the same id, so tests that reset a profile fill and
 * check these maps together. profile_named and row build short records for the resolving tests.
 */
#include "vantu/pack_brain/state.hpp"

#include <gtest/gtest.h>

namespace vantu::brain {
namespace {

// Sets just the fields that resolving and resetting need here; times, counters and the state
// snapshot keep their defaults.
ProfileRecord profile_named(std::string id, ProfileLifecycle lifecycle, std::string consumer_kind = "recall") {
    ProfileRecord p;
    p.id = std::move(id);
    p.consumer_kind = std::move(consumer_kind);
    p.state_class = "Bayesian";
    p.lifecycle = lifecycle;
    return p;
}

ProfileBinding row(std::string actor, std::string ns, std::string kind, std::string profile, std::int32_t priority,
                   std::int64_t seconds = 100, std::uint32_t nanos = 0) {
    return ProfileBinding{std::move(actor),   std::move(ns), std::move(kind),
                          std::move(profile), priority,      UtcTime{seconds, nanos}};
}

TEST(BrainState, NewStateHoldsOnlyTheActiveDefaultProfileAtItsPriors) {
    const BrainState s = BrainState::make();
    ASSERT_EQ(s.profiles.size(), 1u);
    const ProfileRecord& p = s.profiles.at("balanced-recall-v1");
    EXPECT_EQ(p.description, "Default recall profile: three-scalar Beta posteriors");
    EXPECT_EQ(p.consumer_kind, "recall");
    EXPECT_EQ(p.state_class, "Bayesian");
    EXPECT_EQ(p.lifecycle, ProfileLifecycle::Active);
    EXPECT_EQ(p.total_events, 0u);
    EXPECT_EQ(p.exploration_epoch, 0u);
    ASSERT_TRUE(p.state_snapshot.has_value());
    EXPECT_EQ((*p.state_snapshot)["relevance"], (nlohmann::json{{"alpha", 7.0}, {"beta", 3.0}}));
    EXPECT_EQ((*p.state_snapshot)["entity_posteriors"], nlohmann::json::object());
    EXPECT_EQ(s.balanced_recall.relevance, (BetaPosterior{7, 3}));
    EXPECT_EQ(s.balanced_recall.salience, (BetaPosterior{2, 8}));
    EXPECT_EQ(s.balanced_recall.temporal, (BetaPosterior{1, 9}));
    EXPECT_EQ(s.balanced_recall.capacity, 10000u);
    EXPECT_TRUE(s.bindings.empty());
    EXPECT_TRUE(s.profile_states.empty());
    EXPECT_TRUE(s.section_states.empty());
}

TEST(BrainState, ResetsRestorePriorsCountEpochsAndKeepEvents) {
    BrainState s = BrainState::make();
    s.balanced_recall.relevance = {20, 1};
    s.balanced_recall.total_events = 12;
    s.balanced_recall.entity_posteriors[new_uuid_v4()] = {3, 1};
    // The order list must name the same ids as the map, so the new random key is read back from
    // the map's one entry.
    s.balanced_recall.entity_order.push_back(s.balanced_recall.entity_posteriors.begin()->first);
    // Two calls show that the epoch counts up from 0 to 2 and is not merely set to 1. total_events
    // stays at 12, because a reset forgets the learned values and not the event count.
    reset_posteriors(s);
    reset_posteriors(s);
    EXPECT_EQ(s.balanced_recall.relevance, (BetaPosterior{7, 3}));
    EXPECT_TRUE(s.balanced_recall.entity_posteriors.empty());
    EXPECT_TRUE(s.balanced_recall.entity_order.empty());
    EXPECT_EQ(s.balanced_recall.exploration_epoch, 2u);
    EXPECT_EQ(s.balanced_recall.total_events, 12u);
    EXPECT_EQ(s.profiles.at("balanced-recall-v1").exploration_epoch, 2u);
    // The 12 was put into balanced_recall alone, so finding it here shows that the reset also
    // rewrites the profile record's stored copy from the live state.
    EXPECT_EQ((*s.profiles.at("balanced-recall-v1").state_snapshot)["total_events"], 12);

    // Another profile: its recall state and its section posteriors.
    s.profiles["p"] = profile_named("p", ProfileLifecycle::Inactive);
    BalancedRecallState other = BalancedRecallState::at_priors(10);
    other.salience = {9, 9};
    s.profile_states["p"] = other;
    SectionPosteriorState sections = default_section_state();
    sections.posteriors[SectionType::Overview] = {30, 1};
    sections.total_events = 4;
    s.section_states["p"] = sections;
    // Resets both kinds of state held under the id, although the profile is inactive. Sections
    // return to their own stored priors, so Overview drops from {30, 1}, and the section event
    // count stays at 4.
    reset_profile_posteriors(s, "p");
    EXPECT_EQ(s.profile_states.at("p").salience, (BetaPosterior{2, 8}));
    EXPECT_EQ(s.profile_states.at("p").exploration_epoch, 1u);
    EXPECT_EQ(s.profiles.at("p").exploration_epoch, 1u);
    EXPECT_EQ(s.section_states.at("p").posteriors, s.section_states.at("p").priors);
    EXPECT_EQ(s.section_states.at("p").total_events, 4u);
}

TEST(BrainState, ResolveProfileWithoutBindingsUsesTheFallbacks) {
    BrainState s = BrainState::make();
    auto recall = resolve_profile(s, std::nullopt, std::nullopt, "recall");
    ASSERT_TRUE(recall);
    EXPECT_EQ(recall->profile->id, "balanced-recall-v1");
    EXPECT_EQ(recall->matched_consumer_kind, "recall");
    EXPECT_TRUE(resolve_profile(s, std::nullopt, std::nullopt, "*"));
    EXPECT_FALSE(resolve_profile(s, std::nullopt, std::nullopt, "search"));

    s.profiles["s-inactive"] = profile_named("s-inactive", ProfileLifecycle::Inactive, "search");
    // With no binding, an inactive profile is not picked by its consumer kind. A binding can still
    // lead to one, as the ranking test shows.
    EXPECT_FALSE(resolve_profile(s, std::nullopt, std::nullopt, "search"));
    s.profiles["s-active"] = profile_named("s-active", ProfileLifecycle::Active, "search");
    EXPECT_EQ(resolve_profile(s, std::nullopt, std::nullopt, "search")->profile->id, "s-active");

    s.profiles.at("balanced-recall-v1").lifecycle = ProfileLifecycle::Inactive;
    EXPECT_FALSE(resolve_profile(s, std::nullopt, std::nullopt, "recall"));
    s.profiles.clear();
    EXPECT_FALSE(resolve_profile(s, std::nullopt, std::nullopt, "*"));
}

TEST(BrainState, ResolveProfileRanksBindingsBySpecificityPriorityAgeAndPosition) {
    struct Case {
        const char* name;
        std::vector<ProfileBinding> rows;
        const char* want;
        const char* matched;
    };
    // The request is bob, ns1, recall. A row for bob with priority 0 beats a recall row with
    // priority 100, since priority counts only between equally specific rows. Next comes age in
    // whole seconds: 100 beats 200. Nanoseconds 1 and 900 in the same second are a tie, so the
    // later row wins. The archived profile is skipped despite priority 9, and the row for carol
    // does not match bob, which leaves the default profile.
    const std::vector<Case> cases = {
        {"concrete actor beats any priority",
         {row("*", "*", "recall", "a", 100), row("bob", "*", "*", "b", 0)},
         "b",
         "*"},
        {"namespace outranks consumer kind", {row("*", "*", "recall", "a", 0), row("*", "ns1", "*", "b", 0)}, "b", "*"},
        {"priority between equal specificity", {row("*", "*", "*", "a", 5), row("*", "*", "*", "b", 1)}, "a", "*"},
        {"older second wins", {row("*", "*", "*", "a", 0, 200), row("*", "*", "*", "b", 0, 100)}, "b", "*"},
        {"same second: later row wins",
         {row("*", "*", "*", "a", 0, 100, 1), row("*", "*", "*", "b", 0, 100, 900)},
         "b",
         "*"},
        {"archived profile never matches", {row("*", "*", "*", "gone", 9), row("*", "*", "*", "a", 0)}, "a", "*"},
        {"inactive profile is served", {row("*", "*", "recall", "idle", 0)}, "idle", "recall"},
        {"concrete field must equal", {row("carol", "*", "*", "a", 0)}, "balanced-recall-v1", "recall"},
    };
    for (const auto& c : cases) {
        BrainState s = BrainState::make();
        s.profiles["a"] = profile_named("a", ProfileLifecycle::Active);
        s.profiles["b"] = profile_named("b", ProfileLifecycle::Active);
        s.profiles["gone"] = profile_named("gone", ProfileLifecycle::Archived);
        s.profiles["idle"] = profile_named("idle", ProfileLifecycle::Inactive);
        s.bindings = c.rows;
        auto got = resolve_profile(s, "bob", "ns1", "recall");
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->profile->id, c.want) << c.name;
        // This is the winning row's own field, so a wildcard row reports * although recall was
        // asked for.
        EXPECT_EQ(got->matched_consumer_kind, c.matched) << c.name;
    }
}

TEST(BrainState, RequestedWildcardIsMetOnlyByWildcardFields) {
    BrainState s = BrainState::make();
    s.profiles["a"] = profile_named("a", ProfileLifecycle::Active);
    // A request that names no actor is not matched by a row for bob and falls through to the
    // default profile.
    s.bindings = {row("bob", "*", "*", "a", 0)};
    EXPECT_EQ(resolve_profile(s, std::nullopt, std::nullopt, "recall")->profile->id, "balanced-recall-v1");
    EXPECT_EQ(resolve_profile(s, "bob", std::nullopt, "recall")->profile->id, "a");
}

TEST(BrainState, SectionStatesWeightsAndFloor) {
    const SectionPosteriorState filled = section_state_from_priors({});
    ASSERT_EQ(filled.posteriors.size(), 10u);
    for (const auto& [type, p] : filled.posteriors) EXPECT_EQ(p, (BetaPosterior{2, 2}));
    EXPECT_EQ(filled.posteriors, filled.priors);
    EXPECT_EQ(filled.total_events, 0u);
    EXPECT_EQ(filled.exploration_epoch, 50u);
    EXPECT_EQ(default_section_state().priors.at(SectionType::OperationalGuidance), (BetaPosterior{6, 1.5}));

    // Ten equal posteriors share a total of 1, so each weight is 0.1 and already above the floor.
    for (const auto& [type, w] : section_weights(filled.posteriors)) EXPECT_NEAR(w, 0.1, 1e-15);

    std::map<SectionType, double> w{
        {SectionType::Overview, 0.96}, {SectionType::CoreModel, 0.03}, {SectionType::Formalism, 0.01}};
    // The two small weights are raised to 0.05, and the 0.9 left over goes to Overview. Raising
    // them and then dividing by the new sum of 1.06 would not do: 0.05 / 1.06 is about 0.047,
    // below the floor again.
    apply_weight_floor(w, 0.05);
    EXPECT_NEAR(w[SectionType::Overview], 0.9, 1e-12);
    EXPECT_DOUBLE_EQ(w[SectionType::CoreModel], 0.05);
    EXPECT_DOUBLE_EQ(w[SectionType::Formalism], 0.05);

    // Skewed posteriors: every weight ends at the floor or above, summing to 1.
    std::map<SectionType, BetaPosterior> skewed = default_section_priors();
    // A mean of 90/91 pulls weight away from the other sections. Ten floors of 0.05 take up 0.5,
    // so there is room for the floor and a sum of 1 together.
    skewed[SectionType::Overview] = {90, 1};
    const auto weights = section_weights(skewed);
    double total = 0;
    for (const auto& [type, weight] : weights) {
        EXPECT_GE(weight, 0.05 - 1e-12);
        total += weight;
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
}

TEST(BrainState, BetaProjection) {
    const BetaProjection p = beta_projection({7, 3});
    EXPECT_DOUBLE_EQ(p.mean, 0.7);
    // Variance is ab / ((a + b)^2 (a + b + 1)), here 21 / (100 * 11).
    EXPECT_DOUBLE_EQ(p.variance, 21.0 / 1100.0);
    EXPECT_DOUBLE_EQ(p.ess, 10);
    EXPECT_TRUE(finite_or_null(beta_projection({0, 0}).mean).is_null());
}

TEST(BrainState, SnapshotRestoreKeepsEveryEntityBeyondCapacity) {
    BalancedRecallSnapshot snap;
    for (int i = 0; i < 5; ++i) snap.entity_posteriors[new_uuid_v4()] = {1, 1};
    // Capacity 3 does not trim the five restored entities, and the order list is rebuilt with one
    // entry for each of them.
    const BalancedRecallState s = BalancedRecallState::from_snapshot(snap, 3);
    EXPECT_EQ(s.entity_posteriors.size(), 5u);
    EXPECT_EQ(s.entity_order.size(), 5u);
    EXPECT_EQ(s.snapshot(), snap);
}

TEST(BrainState, UtcTimeText) {
    struct Case {
        const char* text;
        const char* written;
    };
    // A fraction is written with three, six or nine digits, the fewest that lose nothing, and is
    // left out when zero. Offsets are turned into UTC: 23:30 at -01:00 on 29 February 2024 is
    // 00:30 on 1 March.
    const Case cases[] = {
        {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z"},
        {"2025-03-01T12:00:00.250Z", "2025-03-01T12:00:00.250Z"},
        {"2025-03-01T12:00:00.123456700Z", "2025-03-01T12:00:00.123456700Z"},
        {"2025-03-01T12:00:00.000001Z", "2025-03-01T12:00:00.000001Z"},
        {"2025-03-01T13:00:00+01:00", "2025-03-01T12:00:00Z"},
        {"2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00Z"},
    };
    for (const auto& c : cases) {
        auto t = parse_utc_time(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(format_utc_time(*t), c.written) << c.text;
    }
    for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01 12:00:00Z", "2025-03-01T12:00:00", "yesterday"})
        EXPECT_FALSE(parse_utc_time(bad)) << bad;
}

}  // namespace
}  // namespace vantu::brain

namespace vantu::brain {
namespace {

TEST(SeedPriors, ReadOrRefused) {
    using nlohmann::json;
    auto ok = section_priors_from_seed(json::parse(
        R"({"section_posteriors":{"overview":{"alpha":3,"beta":1,"note":"x"},"examples":{"alpha":0.5,"beta":99}},"x":1})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->at(SectionType::Overview), (BetaPosterior{3, 1}));
    EXPECT_EQ(ok->at(SectionType::Examples), (BetaPosterior{0.5, 99}));
    // Only the sections named in the seed come back; section_state_from_priors is what fills in
    // the rest.
    EXPECT_EQ(ok->size(), 2u);

    struct Case {
        const char* seed;
        const char* message;
    };
    // The sum limit excludes 100 itself: 60 + 40 is refused, while 0.5 + 99 = 99.5 passes above.
    // In the last case both sections are bad. The parsed object keeps its keys sorted, so
    // core_model comes before zzz and is the one reported, although zzz is first in the text.
    const Case cases[] = {
        {R"({"relevance":{"alpha":7,"beta":3}})", "seed_priors must contain a 'section_posteriors' object"},
        {R"({"section_posteriors":[]})", "seed_priors must contain a 'section_posteriors' object"},
        {R"("x")", "seed_priors must contain a 'section_posteriors' object"},
        {R"({"section_posteriors":{"overview":{"alpha":0,"beta":1}}})",
         "alpha and beta must be positive for section overview; got alpha=0, beta=1"},
        {R"({"section_posteriors":{"intro":{"alpha":1,"beta":1}}})", "unknown section type: intro"},
        {R"({"section_posteriors":{"overview":{"beta":1}}})", "missing or invalid alpha for section overview"},
        {R"({"section_posteriors":{"overview":{"alpha":1,"beta":"2"}}})",
         "missing or invalid beta for section overview"},
        {R"({"section_posteriors":{"overview":{"alpha":60,"beta":40}}})",
         "alpha + beta must be below 100 for section overview; got alpha=60, beta=40"},
        {R"({"section_posteriors":{"zzz":{"alpha":1,"beta":1},"core_model":{"alpha":-1,"beta":1}}})",
         "alpha and beta must be positive for section core_model; got alpha=-1, beta=1"},
    };
    for (const auto& c : cases) {
        auto r = section_priors_from_seed(json::parse(c.seed));
        ASSERT_FALSE(r) << c.seed;
        EXPECT_EQ(r.error(), c.message);
    }
}

}  // namespace
}  // namespace vantu::brain
