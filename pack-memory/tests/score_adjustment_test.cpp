#include "vantu/pack_memory/score_adjustment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantu::memory {
namespace {

using nlohmann::json;
using C = AdjustmentCondition;
using Op = AdjustmentOp;

std::vector<ScoreAdjustment> read_adjustments(const char* text) {
    auto read = deserialize_score_adjustments(json::parse(text));
    EXPECT_TRUE(read.has_value()) << text << ": " << read.error();
    return read.value_or(std::vector<ScoreAdjustment>{});
}

ScoreAdjustment always(Op op) { return {C{C::All{}}, op}; }

TEST(ScoreAdjustments, DefaultListHasTheThreeBuiltInRules) {
    const auto rules = default_score_adjustments();
    ASSERT_EQ(rules.size(), 3U);
    EXPECT_EQ(rules[0], (ScoreAdjustment{C{C::All{{C{C::MemoryType{"episodic"}}, C{C::AgeRange{std::nullopt, 7.0F}}}}},
                                         Op{Op::Add{0.05F}}}));
    EXPECT_EQ(rules[1], (ScoreAdjustment{C{C::All{{C{C::MemoryType{"semantic"}}, C{C::AgeRange{30.0F, std::nullopt}},
                                                   C{C::SalienceRange{0.85F, std::nullopt}}}}},
                                         Op{Op::Subtract{0.05F}}}));
    EXPECT_EQ(rules[2], (ScoreAdjustment{C{C::EntityMatch{}}, Op{Op::Multiply{1.3F}}}));
}

TEST(ScoreAdjustments, ObjectAndArrayFormsReadAlike) {
    const auto rules = read_adjustments(R"([
        {"condition": {"type": "age_range", "max_days": 7, "min_days": null}, "operation": {"type": "add", "value": 0.05}},
        [["age_range", null, 7], ["add", 0.05]],
        {"condition": {"type": "all", "conditions": [{"type": 3}, ["memory_type", "semantic"], [5, []]]},
         "operation": {"type": "multiply", "factor": 2}, "note": [1, 2]},
        {"condition": {"type": "entity_miss", "kind": 5}, "operation": {"type": "add", "value": 0.1, "factor": 9}},
        {"condition": ["salience_range", -1], "operation": ["subtract", 1e39]}
    ])");
    ASSERT_EQ(rules.size(), 5U);
    const ScoreAdjustment age{C{C::AgeRange{std::nullopt, 7.0F}}, Op{Op::Add{0.05F}}};
    EXPECT_EQ(rules[0], age);
    EXPECT_EQ(rules[1], age);
    EXPECT_EQ(rules[2], (ScoreAdjustment{C{C::All{{C{C::EntityMatch{}}, C{C::MemoryType{"semantic"}}, C{C::All{}}}}},
                                         Op{Op::Multiply{2.0F}}}));
    EXPECT_EQ(rules[3], (ScoreAdjustment{C{C::EntityMiss{}}, Op{Op::Add{0.1F}}}));
    EXPECT_EQ(rules[4].condition, (C{C::SalienceRange{-1.0F, std::nullopt}}));
    EXPECT_TRUE(std::isinf(std::get<Op::Subtract>(rules[4].operation.value).value));
    EXPECT_TRUE(read_adjustments("[]").empty());
}

TEST(ScoreAdjustments, ReadingErrors) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"({"a": 1})", "invalid type: map, expected a sequence"},
        {"[5]", "invalid type: integer `5`, expected struct ScoreAdjustment"},
        {"[[]]", "invalid length 0, expected struct ScoreAdjustment with 2 elements"},
        {R"([[{"type": "entity_match"}]])", "invalid length 1, expected struct ScoreAdjustment with 2 elements"},
        {R"([[{"type": "entity_match"}, ["add", 1], 3]])", "invalid length 3, expected fewer elements in array"},
        {R"([[{"type": "bogus"}]])",
         "unknown variant `bogus`, expected one of `memory_type`, `age_range`, `salience_range`, `entity_match`, "
         "`entity_miss`, `all`"},
        {R"([{"operation": ["add", 1]}])", "missing field `condition`"},
        {R"([{"condition": ["entity_match"]}])", "missing field `operation`"},
        {R"([{"condition": "entity_match", "operation": ["add", 1]}])",
         "invalid type: string \"entity_match\", expected internally tagged enum AdjustmentCondition"},
        {R"([[["entity_match"], 0.5]])",
         "invalid type: floating point `0.5`, expected internally tagged enum AdjustmentOp"},
        {R"([[{"kind": "x"}, ["add", 1]]])", "missing field `type`"},
        {R"([[[], ["add", 1]]])", "missing field `type`"},
        {R"([[{"type": 3}, ["add", 1]]])", "invalid type: integer `3`, expected variant identifier"},
        {R"([[["entity_match"], {"type": 0, "value": 1}]])", "invalid type: integer `0`, expected variant identifier"},
        {R"([[["all", [{"type": 6}]], ["add", 1]]])", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {R"([[["all", [{"type": -1}]], ["add", 1]]])", "invalid type: integer `-1`, expected variant identifier"},
        {R"([[["entity_match"], ["divide", 2]]])",
         "unknown variant `divide`, expected one of `add`, `subtract`, `multiply`"},
        {R"([[{"type": "memory_type"}, ["add", 1]]])", "missing field `kind`"},
        {R"([[{"type": "all"}, ["add", 1]]])", "missing field `conditions`"},
        {R"([[["entity_match"], {"type": "add"}]])", "missing field `value`"},
        {R"([[["entity_match"], {"type": "multiply", "value": 2}]])", "missing field `factor`"},
        {R"([[["memory_type"], ["add", 1]]])",
         "invalid length 0, expected struct variant AdjustmentCondition::MemoryType with 1 element"},
        {R"([[["all"], ["add", 1]]])",
         "invalid length 0, expected struct variant AdjustmentCondition::All with 1 element"},
        {R"([[["entity_match"], ["subtract"]]])",
         "invalid length 0, expected struct variant AdjustmentOp::Subtract with 1 element"},
        {R"([[["memory_type", "a", "b"], ["add", 1]]])", "invalid length 2, expected 1 element in sequence"},
        {R"([[["age_range", 1, 2, 3], ["add", 1]]])", "invalid length 3, expected 2 elements in sequence"},
        {R"([[["entity_miss", 1], ["add", 1]]])", "invalid length 1, expected 0 elements in sequence"},
        {R"([[["entity_match"], ["multiply", 1, 2]]])", "invalid length 2, expected 1 element in sequence"},
        {R"([[{"type": "memory_type", "kind": 1}, ["add", 1]]])", "invalid type: integer `1`, expected a string"},
        {R"([[{"type": "age_range", "min_days": "3"}, ["add", 1]]])", "invalid type: string \"3\", expected f32"},
        {R"([[["entity_match"], {"type": "add", "value": null}]])", "invalid type: null, expected f32"},
        {R"([[{"type": "all", "conditions": {}}, ["add", 1]]])", "invalid type: map, expected a sequence"},
        // The first failure wins: the condition is read before the operation.
        {R"([{"operation": "x", "condition": 1}])",
         "invalid type: integer `1`, expected internally tagged enum AdjustmentCondition"},
    };
    for (const auto& c : cases) {
        auto read = deserialize_score_adjustments(json::parse(c.json));
        ASSERT_FALSE(read.has_value()) << c.json;
        EXPECT_EQ(read.error(), c.message) << c.json;
    }
}

TEST(ScoreAdjustments, ConditionsMatchTheMemoryFacts) {
    const std::vector<std::string> names = {"tokyo", ""};
    const std::vector<std::string> other = {"osaka"};
    const MemoryFacts base{.memory_type = "episodic", .content = "Trip to TOKYO", .age_days = 7.0F, .salience = 0.85F};
    struct Case {
        C condition;
        MemoryFacts facts;
        bool holds;
    };
    auto with_names = [&](std::span<const std::string> n) {
        MemoryFacts f = base;
        f.entity_names = n;
        return f;
    };
    const std::vector<std::string> tokyo = {"tokyo"};
    const Case cases[] = {
        {C{C::MemoryType{"episodic"}}, base, true},
        {C{C::MemoryType{"Episodic"}}, base, false},
        {C{C::AgeRange{}}, base, true},
        {C{C::AgeRange{std::nullopt, 7.0F}}, base, true},
        {C{C::AgeRange{7.5F, std::nullopt}}, base, false},
        {C{C::AgeRange{10.0F, 5.0F}}, base, false},
        {C{C::SalienceRange{0.85F, std::nullopt}}, base, true},
        {C{C::SalienceRange{std::nullopt, 0.8F}}, base, false},
        {C{C::EntityMatch{}}, base, false},
        {C{C::EntityMiss{}}, base, false},
        {C{C::EntityMatch{}}, with_names(tokyo), true},
        {C{C::EntityMiss{}}, with_names(tokyo), false},
        {C{C::EntityMatch{}}, with_names(other), false},
        {C{C::EntityMiss{}}, with_names(other), true},
        {C{C::All{}}, base, true},
        {C{C::All{{C{C::MemoryType{"episodic"}}, C{C::AgeRange{8.0F, std::nullopt}}}}}, base, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].condition.matches(cases[i].facts), cases[i].holds) << "case " << i;
    }
    // An empty name occurs in every content; letter case of the content never matters.
    const std::vector<std::string> empty = {""};
    EXPECT_TRUE(C{C::EntityMatch{}}.matches(with_names(empty)));
    const std::vector<std::string> sigma = {"σοφία"};
    MemoryFacts greek = with_names(sigma);
    greek.content = "ΣΟΦΊΑ";
    EXPECT_TRUE(C{C::EntityMatch{}}.matches(greek));
}

TEST(ScoreAdjustments, RulesApplyInOrderAndClampOnlyAtTheEnd) {
    const MemoryFacts facts{.memory_type = "episodic", .content = "x"};
    const std::vector<ScoreAdjustment> raise = {always(Op{Op::Add{0.5F}}), always(Op{Op::Multiply{0.5F}})};
    EXPECT_NEAR(apply_score_adjustments(0.9F, raise, facts), 0.7F, 1e-6);
    const std::vector<ScoreAdjustment> dip = {always(Op{Op::Subtract{1.0F}}), always(Op{Op::Add{0.6F}})};
    EXPECT_NEAR(apply_score_adjustments(0.5F, dip, facts), 0.1F, 1e-6);
    const std::vector<ScoreAdjustment> high = {always(Op{Op::Multiply{3.0F}})};
    EXPECT_EQ(apply_score_adjustments(0.5F, high, facts), 1.0F);
    const std::vector<ScoreAdjustment> skipped = {{C{C::MemoryType{"semantic"}}, Op{Op::Add{0.3F}}}};
    EXPECT_EQ(apply_score_adjustments(0.25F, skipped, facts), 0.25F);
}

}  // namespace
}  // namespace vantu::memory
