/*
 * Checks the scoring formulas, the filter and the ranking of the objectives. Most ranking tests
 * use the fused-relevance objective because it returns the stored number unchanged, so a list of
 * plain doubles fully decides the expected order. Results are compared by input index, which also
 * exposes how ties are broken. The last test compares both selection containers with an
 * independent stable sort.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "vantu/retrieval/objective.hpp"

namespace vantu {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passing nullopt builds a candidate without fused relevance, which must score 0.
ObjectiveCandidate with_rrf(std::optional<double> rrf) {
    ObjectiveCandidate c;
    c.rrf_score = rrf;
    return c;
}

std::vector<ObjectiveCandidate> rrf_list(const std::vector<double>& scores) {
    std::vector<ObjectiveCandidate> out;
    for (double s : scores) out.push_back(with_rrf(s));
    return out;
}

std::vector<std::size_t> indices(const std::vector<ObjectiveSelection>& sel) {
    std::vector<std::size_t> out;
    for (const auto& s : sel) out.push_back(s.input_index);
    return out;
}

TEST(ObjectiveScore, EachObjectiveOverATableOfCandidates) {
    struct Case {
        const char* what;
        // Read as a half-life by the recency table and as an exponent by the salience table.
        double half_life_or_exponent;
        ObjectiveCandidate candidate;
        double want;
    };
    auto aged = [](double days) {
        ObjectiveCandidate c;
        c.age_days = days;
        return c;
    };
    auto decayed = [](double s) {
        ObjectiveCandidate c;
        c.decayed_salience = s;
        return c;
    };

    const RrfFusionObjective rrf;
    EXPECT_EQ(rrf.score(with_rrf(std::nullopt)), 0.0);
    EXPECT_EQ(rrf.score(with_rrf(0.0325)), 0.0325);

    // Zero, negative and NaN half-lives all fall back to the tiny minimum: a new record still
    // scores 1, while one day of age already underflows to exactly 0.
    const Case recency[] = {
        {"new record", 30.0, aged(0.0), 1.0},
        {"one half-life old", 30.0, aged(30.0), 0.5},
        {"two half-lives old", 30.0, aged(60.0), 0.25},
        {"zero half-life, new", 0.0, aged(0.0), 1.0},
        {"zero half-life, one day", 0.0, aged(1.0), 0.0},
        {"negative half-life, one day", -5.0, aged(1.0), 0.0},
        {"NaN half-life, new", kNaN, aged(0.0), 1.0},
        {"NaN half-life, one day", kNaN, aged(1.0), 0.0},
    };
    for (const Case& c : recency) {
        const TemporalRecencyObjective objective(c.half_life_or_exponent);
        EXPECT_DOUBLE_EQ(objective.score(c.candidate), c.want) << c.what;
    }

    // 0.25 to the power 1.5 is the cube of its square root, 0.5 * 0.5 * 0.5 = 0.125.
    const Case salience[] = {
        {"quarter to the power 1.5", 1.5, decayed(0.25), 0.125},
        {"full salience", 1.5, decayed(1.0), 1.0},
        {"no salience", 1.5, decayed(0.0), 0.0},
        {"power 1 keeps the value", 1.0, decayed(0.7), 0.7},
    };
    for (const Case& c : salience) {
        const AmplifiedDecayAwareSalienceObjective objective(c.half_life_or_exponent);
        EXPECT_DOUBLE_EQ(objective.score(c.candidate), c.want) << c.what;
    }
    // A negative decayed salience has no real power and never passes.
    const AmplifiedDecayAwareSalienceObjective amplified(1.5);
    // The empty limits set no threshold, so it is the finite check alone that refuses the NaN.
    EXPECT_FALSE(amplified.accepts(decayed(-0.25), {}));

    EXPECT_EQ(rrf.name(), "RrfFusionObjective");
    EXPECT_EQ(amplified.name(), "AmplifiedDecayAwareSalienceObjective");
    EXPECT_EQ(TemporalRecencyObjective(30).name(), "TemporalRecencyObjective");
    EXPECT_EQ(rrf.weight(), 1.0);
}

TEST(ObjectiveFilter, PassesRefusesNonFiniteScoresAndScoresBelowTheThreshold) {
    struct Case {
        double score;
        std::optional<double> threshold;
        bool want;
    };
    // The threshold is inclusive, so 0.5 passes 0.5. Without one, negative scores pass too, and
    // infinity is refused even where it exceeds the threshold.
    const Case cases[] = {
        {0.0, std::nullopt, true},    {-3.0, std::nullopt, true},
        {kNaN, std::nullopt, false},  {kInf, std::nullopt, false},
        {-kInf, std::nullopt, false}, {0.5, 0.5, true},
        {0.4999, 0.5, false},         {0.9, 0.5, true},
        {kInf, 0.5, false},
    };
    for (const Case& c : cases) {
        // A printed threshold of -1 stands for none.
        EXPECT_EQ(Objective::passes(c.score, ObjectiveLimits{std::nullopt, c.threshold}), c.want)
            << c.score << " threshold " << c.threshold.value_or(-1);
    }
}

TEST(ObjectiveFilter, ScoreAllKeepsInputOrderAndIgnoresTheLimit) {
    const RrfFusionObjective rrf;
    const auto list = rrf_list({0.2, kNaN, 0.9, 0.1, 0.5});
    // Three results despite a limit of 1. The 0.2 sits exactly on the threshold and stays; NaN and
    // 0.1 drop out, and the remaining indices keep their gaps.
    const auto scored = rrf.score_all(list, ObjectiveLimits{1, 0.2});
    const std::vector<std::pair<std::size_t, double>> want{{0, 0.2}, {2, 0.9}, {4, 0.5}};
    EXPECT_EQ(scored, want);
}

TEST(ObjectiveRank, SelectLooksOnlyAtTheFirstLimitCandidates) {
    const RrfFusionObjective rrf;
    // The highest scores lie beyond the first three places, so a selection that looked past its
    // limit would return different indices.
    const auto list = rrf_list({0.1, 0.3, 0.2, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.95});

    const auto limited = rrf.select(list, ObjectiveLimits{3, std::nullopt});
    EXPECT_EQ(indices(limited), (std::vector<std::size_t>{1, 2, 0}));
    for (const auto& s : limited) {
        EXPECT_EQ(s.examined, 3u);
        EXPECT_EQ(s.passed, 3u);
        // Compares addresses: the selection must point into the caller's list and not at a copy.
        EXPECT_EQ(s.candidate, &list[s.input_index]);
        EXPECT_EQ(s.score, *list[s.input_index].rrf_score);
        EXPECT_EQ(s.weight, 1.0);
        EXPECT_FALSE(s.explanation);
    }

    // The first three scores fall below 0.35, leaving seven of ten, with the last input, 0.95, in
    // front.
    const auto all = rrf.select(list, ObjectiveLimits{std::nullopt, 0.35});
    EXPECT_EQ(indices(all), (std::vector<std::size_t>{9, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(all.front().examined, 10u);
    EXPECT_EQ(all.front().passed, 7u);

    // Empty input, a zero limit and a zero k each give an empty result.
    EXPECT_TRUE(rrf.select({}, {}).empty());
    EXPECT_TRUE(rrf.select(list, ObjectiveLimits{0, std::nullopt}).empty());
    EXPECT_TRUE(rrf.top_k(list, 0, {}).empty());
    EXPECT_TRUE(rrf.top_k({}, 5, {}).empty());
}

TEST(ObjectiveRank, EqualFixedPointKeysKeepInputOrder) {
    const RrfFusionObjective rrf;
    // 0.5 and 0.5 + 2^-40 round to the same key; 2^-31 apart do not.
    const double tiny = std::ldexp(1.0, -40);
    const double apart = std::ldexp(1.0, -31);
    const auto list = rrf_list({0.5, 0.5 + tiny, 0.5 - apart, 0.5, 0.5 + apart, kNaN});
    const auto top = rrf.top_k(list, 10, {});
    // Index 4 has the higher key and index 2 the lower one. Indices 0, 1 and 3 tie and stay in
    // input order, although the raw score at 1 is slightly larger. NaN is gone, so a k of 10
    // yields five entries.
    EXPECT_EQ(indices(top), (std::vector<std::size_t>{4, 0, 1, 3, 2}));
    EXPECT_EQ(top[1].score, 0.5);
    // The raw score is reported, not the rounded key it was ranked by.
    EXPECT_EQ(top[2].score, 0.5 + tiny);
    EXPECT_EQ(top.front().passed, 5u);
}

TEST(ObjectiveRank, SortedListAndHeapAgreeAcrossTheirBoundary) {
    // Many ties and a spread of scores; the k = 96 list and the k > 96 heap
    // must pick and order the same entries.
    std::vector<double> scores;
    // 37 and 50 share no factor, so each run of 50 values hits every remainder once, and 400
    // values give eight copies of each score from 0 to 0.98. Neighbouring scores are 0.02 apart,
    // far more than the key's rounding, so sorting the raw doubles gives the same order.
    for (int i = 0; i < 400; ++i) scores.push_back(static_cast<double>((i * 37) % 50) / 50.0);
    const auto list = rrf_list(scores);
    const RrfFusionObjective rrf;

    std::vector<std::size_t> reference(scores.size());
    for (std::size_t i = 0; i < reference.size(); ++i) reference[i] = i;
    // Stability keeps equal scores in input order, matching the tie rule of the ranking.
    std::stable_sort(reference.begin(), reference.end(),
                     [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

    // 96 is the last k served by the list and 97 the first served by the heap; 1000 asks for more
    // than there is.
    for (std::size_t k : {1u, 95u, 96u, 97u, 200u, 400u, 1000u}) {
        const auto top = rrf.top_k(list, k, {});
        // Keeps the end of the expected range inside `reference` when k exceeds the list.
        const std::size_t n = std::min<std::size_t>(k, scores.size());
        EXPECT_EQ(indices(top), std::vector<std::size_t>(reference.begin(), reference.begin() + n)) << "k " << k;
    }
}

}  // namespace
}  // namespace vantu
