/*
 * Exercises knowledge.fold, which selects candidates by score until a size budget is used. Without
 * a diversity bias it makes one greedy pass in rank order and skips whatever does not fit. With a
 * bias it picks one candidate after another, favouring categories not yet chosen, and follows
 * different rules for ties and for a used-up budget. Category weights and information gain alter
 * the ranking beforehand, and numbers that do not fit single precision are refused.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

class FoldTest : public KnowledgeTest {
public:
    // The ids of the selection, in selection order.
    std::vector<std::string> picks(json params) {
        auto r = ok("knowledge.fold", std::move(params));
        std::vector<std::string> ids;
        for (const auto& item : r["selected"]) ids.push_back(item["id"]);
        return ids;
    }
    // Fields in extra overwrite those set here, which is how a later case replaces the size with
    // -1.
    static json cand(const std::string& id, double score, std::uint64_t size, json extra = json::object()) {
        json c = {{"id", id}, {"score", score}, {"size", size}};
        c.update(extra);
        return c;
    }
};

using Ids = std::vector<std::string>;

TEST_F(FoldTest, GreedyPassWithinTheBudget) {
    // big takes 8 of the 10, mid needs 5 and is skipped, and small fits the remaining 2 exactly. A
    // candidate that does not fit does not end the pass.
    auto r = ok("knowledge.fold", json{{"budget", 10},
                                       {"candidates",
                                        {cand("big", 0.9, 8), cand("mid", 0.8, 5),
                                         cand("small", 0.1, 2, {{"content", {{"t", 1}}}, {"category", "k"}})}}});
    EXPECT_EQ(r["selected_count"], 2);
    EXPECT_EQ(r["total_size"], 10);
    EXPECT_EQ(r["budget"], 10);
    // The score 0.1 passes through single precision, so widening it back to double shows the
    // rounding. Content and category are returned as given.
    EXPECT_EQ(r["selected"][1].dump(),
              R"({"category":"k","content":{"t":1},"id":"small","score":0.10000000149011612,"size":2})");
    EXPECT_EQ(r["selected"][0]["content"], nullptr);

    // Equal scores go to the smaller size, and equal sizes then go to the smaller id.
    EXPECT_EQ(picks(json{{"budget", 100}, {"candidates", {cand("x", 1, 7), cand("y", 1, 3)}}}), (Ids{"y", "x"}));
    EXPECT_EQ(picks(json{{"budget", 100}, {"candidates", {cand("b", 1, 1), cand("a", 1, 1)}}}), (Ids{"a", "b"}));
    // A budget of 0 still admits candidates of size 0. The best score belongs to n, but its size
    // of 1 does not fit.
    EXPECT_EQ(picks(json{{"budget", 0}, {"candidates", {cand("z", 1, 0), cand("n", 2, 1), cand("w", 0.5, 0)}}}),
              (Ids{"z", "w"}));
    // With no min_score given, a score of 0 is kept and a negative one is dropped.
    EXPECT_EQ(picks(json{{"budget", 9}, {"candidates", {cand("neg", -0.5, 1), cand("zero", 0, 1)}}}), (Ids{"zero"}));
    EXPECT_EQ(ok("knowledge.fold", json{{"budget", 7}, {"candidates", json::array()}}).dump(),
              R"({"budget":7,"selected":[],"selected_count":0,"total_size":0})");
}

TEST_F(FoldTest, WeightsAndInformationGainShapeTheRanking) {
    // The weight -2 counts as 0, so m scores 0 and still meets min_score 0, while l gets 0.05 * 10
    // = 0.5 and leads. For huge, 1e38 * 10 exceeds the single-precision maximum of about 3.4e38,
    // and the candidate is dropped.
    auto weighted = ok("knowledge.fold",
                       json{{"budget", 9},
                            {"category_weights", {{"muted", -2}, {"loud", 10}}},
                            {"min_score", 0},
                            {"candidates",
                             {cand("m", 0.9, 1, {{"category", "muted"}}), cand("l", 0.05, 1, {{"category", "loud"}}),
                              cand("huge", 1e38, 1, {{"category", "loud"}})}}});
    ASSERT_EQ(weighted["selected_count"], 2);
    EXPECT_EQ(weighted["selected"][0]["id"], "l");
    EXPECT_EQ(weighted["selected"][1]["score"], 0.0);
    // A weight of 0 brings the score 0.9 down to 0, which is below min_score 0.1. The threshold
    // therefore applies to the weighted score.
    EXPECT_EQ(picks(json{{"budget", 9},
                         {"min_score", 0.1},
                         {"category_weights", {{"muted", 0}}},
                         {"candidates", {cand("m", 0.9, 1, {{"category", "muted"}})}}}),
              Ids{});
    auto gain =
        ok("knowledge.fold", json{{"budget", 9},
                                  {"epistemic_weight", 0.5},
                                  {"candidates", {cand("a", 1.0, 1), cand("b", 0.8, 1, {{"information_gain", 1.0}})}}});
    // The information gain lifts b above a, but the reported score is still its own 0.8 in single
    // precision. Category weights differ here, as they do change the reported score.
    EXPECT_EQ(gain["selected"][0]["id"], "b");
    EXPECT_EQ(gain["selected"][0]["score"], 0.800000011920929);
}

TEST_F(FoldTest, DiversityPicksSpreadCategories) {
    const json three = {cand("A", 1.0, 1, {{"category", "x"}}), cand("B", 0.9, 1, {{"category", "x"}}),
                        cand("C", 0.6, 1, {{"category", "y"}})};
    // A and B share a category. At bias 0.5 the lead of B over C, 0.9 against 0.6, still decides;
    // at 1.0 the new category of C outweighs it.
    EXPECT_EQ(picks(json{{"budget", 3}, {"diversity_bias", 0.5}, {"candidates", three}}), (Ids{"A", "B", "C"}));
    EXPECT_EQ(picks(json{{"budget", 3}, {"diversity_bias", 1.0}, {"candidates", three}}), (Ids{"A", "C", "B"}));
    // When the budget ends after two picks, diversity decides who is selected at all, not just the
    // order: B is left out.
    EXPECT_EQ(picks(json{{"budget", 2}, {"diversity_bias", 1.0}, {"candidates", three}}), (Ids{"A", "C"}));
    // Complete ties go to the greater id; a used-up budget stops the picks.
    EXPECT_EQ(picks(json{{"budget", 100}, {"diversity_bias", 0.3}, {"candidates", {cand("a", 1, 1), cand("b", 1, 1)}}}),
              (Ids{"b", "a"}));
    // Picking a uses the whole budget, so z is not taken although its size is 0. The greedy pass
    // would still have admitted it.
    EXPECT_EQ(picks(json{{"budget", 1}, {"diversity_bias", 0.3}, {"candidates", {cand("a", 1, 1), cand("z", 0.5, 0)}}}),
              (Ids{"a"}));
    EXPECT_EQ(picks(json{{"budget", 0}, {"diversity_bias", 0.3}, {"candidates", {cand("z", 1, 0)}}}), Ids{});
    // Negative zero counts as no bias, so the greedy pass runs and the tie goes to the smaller id.
    EXPECT_EQ(
        picks(json{{"budget", 100}, {"diversity_bias", -0.0}, {"candidates", {cand("b", 1, 1), cand("a", 1, 1)}}}),
        (Ids{"a", "b"}));
}

TEST_F(FoldTest, RefusesNumbersThatAreNotFinite) {
    struct Case {
        json params;
        std::string message;
    };
    // Values such as 1e39 are finite doubles but overflow to infinity in single precision, and
    // that is what gets refused. With two bad weights the message names "a", the first key in
    // sorted order. Candidate positions count from 0. The last three cases already fail while the
    // parameters are read, hence their "bad params" prefix.
    const Case cases[] = {
        {json{{"budget", 1}, {"candidates", json::array()}, {"min_score", 1e39}}, "min_score must be a finite number"},
        {json{{"budget", 1}, {"candidates", json::array()}, {"diversity_bias", -1e39}},
         "diversity_bias must be a finite number"},
        {json{{"budget", 1}, {"candidates", json::array()}, {"epistemic_weight", 1e40}},
         "epistemic_weight must be a finite number"},
        {json{{"budget", 1}, {"candidates", json::array()}, {"category_weights", {{"b", 1e39}, {"a", 1e39}}}},
         "category_weights[\"a\"] must be a finite number"},
        {json{{"budget", 1}, {"candidates", {cand("a", 1, 1), cand("b", 1, 1), cand("c", -1e39, 1)}}},
         "candidates[2].score must be a finite number"},
        {json{{"budget", 1}, {"candidates", {cand("a", 1, 1, {{"information_gain", 1e39}})}}},
         "candidates[0].information_gain must be a finite number"},
        {json{{"candidates", json::array()}}, "bad params: missing field `budget`"},
        {json{{"budget", 2.5}, {"candidates", json::array()}},
         "bad params: invalid type: floating point `2.5`, expected u64"},
        {json{{"budget", 1}, {"candidates", {cand("a", 1, 1, {{"size", -1}})}}},
         "bad params: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(fail("knowledge.fold", c.params), "invalid input: " + c.message) << c.params;
    json many = json::array();
    // One candidate more than the limit of 10000.
    for (int i = 0; i < 10001; ++i) many.push_back(cand("c", 1, 1));
    EXPECT_EQ(fail("knowledge.fold", json{{"budget", 1}, {"candidates", many}}),
              "invalid input: fold takes at most 10000 candidates, got 10001");
}

}  // namespace
}  // namespace vantu::knowledge
