/*
 * Pins how a recall configuration is read from JSON, validated and then used to settle text
 * gathering and the CJK model. Text goes through deserialize_recall_config, which gives either a
 * filled record or one error string, and read_ok and read_error wrap these two results for the
 * tests. Reading looks mainly at types and shape, while validate_recall_config judges the numbers
 * of a finished record. A negative reranker weight, for example, is read without complaint and
 * refused only by the validation. The tests share no state and can run in any order.
 */
#include "vantu/pack_memory/recall_config.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantu::memory {
namespace {

using nlohmann::json;

// On a failed read this records the error and returns the defaults, so the caller's other checks
// still run. read.error() is evaluated only when the check fails, which is when there is an error
// to read.
RecallConfig read_ok(const json& value) {
    auto read = deserialize_recall_config(value);
    EXPECT_TRUE(read.has_value()) << value.dump() << ": " << read.error();
    return read.value_or(RecallConfig{});
}

// Without this overload a literal such as "{}" would convert to a JSON string holding those two
// characters instead of being parsed as an object.
RecallConfig read_ok(const char* text) { return read_ok(json::parse(text)); }

// The text must be well-formed JSON, since json::parse throws otherwise. An unexpected success
// returns an empty string, which differs from each expected message as well.
std::string read_error(const char* text) {
    auto read = deserialize_recall_config(json::parse(text));
    EXPECT_FALSE(read.has_value()) << text;
    return read ? std::string() : read.error();
}

TEST(RecallConfigRecords, DefaultsOfEveryRecord) {
    const RecallConfig c;
    // Exact comparison of doubles works here because the values are stored constants and not
    // results of arithmetic.
    EXPECT_EQ(c.relevance_weight, 0.7);
    EXPECT_EQ(c.salience_weight, 0.2);
    EXPECT_EQ(c.temporal_weight, 0.1);
    EXPECT_TRUE(c.reranker_weights.empty());
    EXPECT_EQ(c.temporal_half_life_days, 30.0);
    EXPECT_EQ(c.decay_model.kind, DecayModel::Kind::Exponential);
    EXPECT_EQ(c.candidate_multiplier, 20U);
    EXPECT_EQ(c.candidate_limit, 150U);
    EXPECT_EQ(c.fuse_strategy, (FusionStrategy{FusionStrategy::Weighted{{0.7, 0.3}}}));
    EXPECT_EQ(c.min_score, 0.0);
    EXPECT_EQ(c.min_salience, 0.0);
    EXPECT_FALSE(c.include_breakdown);
    EXPECT_FALSE(c.scoring.has_value());
    EXPECT_FALSE(c.brain_profile.has_value());

    // The record has no scoring part, so the helper has to supply a default one. The checks below
    // therefore cover the defaults of ScoringConfig too.
    const ScoringConfig s = scoring_config_or_default(c);
    // ScoringWeights keeps relevance last, so the 0.7F in third place corresponds to
    // relevance_weight above.
    EXPECT_EQ(s.weights, (ScoringWeights{0.2F, 0.1F, 0.7F}));
    // The F suffix matters for the float fields: 0.1F widened to double is not equal to 0.1, so a
    // plain literal would fail.
    EXPECT_EQ(s.min_raw_relevance, 0.1F);
    EXPECT_EQ(s.min_rrf_relevance, 0.0F);
    EXPECT_EQ(s.baseline_relevance, 0.15F);
    EXPECT_EQ(s.decay_cap, 0.05F);
    EXPECT_EQ(s.max_recall_candidates, 200U);
    EXPECT_EQ(s.default_recall_limit, 10U);
    EXPECT_EQ(s.default_token_budget, 4000U);
    EXPECT_EQ(s.chars_per_token, 4U);
    EXPECT_EQ(s.mmr_penalty, 0.1F);
    EXPECT_EQ(s.mmr_prefix_len, 100U);
    EXPECT_TRUE(s.enable_supersedes_suppression);
    EXPECT_TRUE(s.enable_cjk_routing);
    EXPECT_FALSE(s.cjk_model.has_value());
    EXPECT_EQ(s.adjustments, default_score_adjustments());

    const RecallFtsGatherConfig& g = c.fts_gather;
    EXPECT_FALSE(g.enabled);
    EXPECT_EQ(g.term_k, 10U);
    EXPECT_EQ(g.selection_rule, FtsSelectionRule::Original);
    EXPECT_EQ(g.gather_mode, FtsGatherMode::Ranked);
    EXPECT_FALSE(g.gather_limit.has_value());
    EXPECT_EQ(g.gather_cap_multiplier, 4U);
    EXPECT_TRUE(g.cjk_bypass_ranked);

    // An empty object or array reads as the defaults; unknown keys are skipped.
    EXPECT_EQ(read_ok("{}"), RecallConfig{});
    // An array is read by position, and with no elements each position falls back to its default.
    EXPECT_EQ(read_ok("[]"), RecallConfig{});
    // The misspelt key counts as unknown, so its 0.1 is dropped without an error and
    // relevance_weight stays 0.7. The nested value under "extra" is not checked either.
    EXPECT_EQ(read_ok(R"({"relevence_weight": 0.1, "extra": {"deep": [null]}})"), RecallConfig{});
}

TEST(RecallConfigRecords, ObjectFormReadsEveryField) {
    const RecallConfig c = read_ok(R"({
        "relevance_weight": 1, "salience_weight": 0.5, "temporal_weight": 0.25,
        "reranker_weights": {"text_match": 0.4, "anything": -2},
        "temporal_half_life_days": 14, "decay_model": {"power_law": {"half_life_days": 14, "shape": 2}},
        "candidate_multiplier": 4294967295, "candidate_limit": null,
        "fuse_strategy": {"rrf": {"k": 60}}, "min_score": -1.5, "min_salience": 0.25,
        "include_breakdown": true,
        "scoring": {"weights": {"relevance": 1}, "default_token_budget": 9, "cjk_model": "m",
                    "min_raw_relevance": 1e39, "adjustments": []},
        "brain_profile": {"profile_id": "p"},
        "fts_gather": {"enabled": true, "selection_rule": {"lowest_df": null}, "gather_mode": "rank_within_cap",
                       "gather_limit": 7, "term_k": 3}
    })");
    // The text holds the integer 1; whole numbers are accepted for floating point fields.
    EXPECT_EQ(c.relevance_weight, 1.0);
    EXPECT_EQ(c.salience_weight, 0.5);
    EXPECT_EQ(c.temporal_weight, 0.25);
    // Free key names and the negative weight both pass the reading. The sign is a matter for
    // validate_recall_config.
    EXPECT_EQ(c.reranker_weights, (std::map<std::string, double>{{"anything", -2.0}, {"text_match", 0.4}}));
    EXPECT_EQ(c.temporal_half_life_days, 14.0);
    // The "shape" key in the text raises no error; the expected record is built from the kind and
    // the half-life of 14 alone.
    EXPECT_EQ(c.decay_model, (DecayModel{DecayModel::Kind::PowerLaw, 14.0}));
    // The largest value a u32 can hold still reads. The next one, 4294967296, is among the reading
    // errors below.
    EXPECT_EQ(c.candidate_multiplier, 4294967295U);
    // An explicit null clears the limit, whereas leaving the key out would keep the default of
    // 150.
    EXPECT_FALSE(c.candidate_limit.has_value());
    EXPECT_EQ(c.fuse_strategy, FusionStrategy::rrf(60));
    EXPECT_EQ(c.min_score, -1.5);
    EXPECT_EQ(c.min_salience, 0.25);
    EXPECT_TRUE(c.include_breakdown);
    ASSERT_TRUE(c.scoring.has_value());
    // A partial object changes only what it names: relevance goes from 0.7 to 1, and the other two
    // weights keep 0.2 and 0.1.
    EXPECT_EQ(c.scoring->weights, (ScoringWeights{0.2F, 0.1F, 1.0F}));
    EXPECT_EQ(c.scoring->default_token_budget, 9U);
    EXPECT_EQ(c.scoring->default_recall_limit, 10U);
    EXPECT_EQ(c.scoring->cjk_model, "m");
    // 1e39 is beyond the largest float, about 3.4e38, and becomes infinity instead of an error.
    EXPECT_EQ(c.scoring->min_raw_relevance, std::numeric_limits<float>::infinity());
    // An explicit empty list stays empty and is not replaced by default_score_adjustments().
    EXPECT_TRUE(c.scoring->adjustments.empty());
    // A scoring record that is present is returned as it is, with no further defaults mixed in.
    EXPECT_EQ(scoring_config_or_default(c), *c.scoring);
    // The text gives only profile_id, so 1.3 and 0.6 are the defaults of the other two fields.
    EXPECT_EQ(c.brain_profile, (BrainProfileHint{"p", 1.3, 0.6}));
    // The trailing 4 and true are not in the text: they are the defaults of gather_cap_multiplier
    // and cjk_bypass_ranked.
    EXPECT_EQ(c.fts_gather,
              (RecallFtsGatherConfig{true, 3, FtsSelectionRule::LowestDf, FtsGatherMode::RankWithinCap, 7, 4, true}));

    // null makes the optional records absent.
    const RecallConfig nulls = read_ok(R"({"scoring": null, "brain_profile": null})");
    // Both fields are absent by default as well, so null gives the same record as leaving the keys
    // out. For candidate_limit, whose default is 150, it does not.
    EXPECT_EQ(nulls, RecallConfig{});
    EXPECT_EQ(scoring_config_or_default(nulls), ScoringConfig{});
}

TEST(RecallConfigRecords, ArrayFormReadsByPosition) {
    RecallConfig expected;
    expected.relevance_weight = 0.5;
    // One element sets the first field, and the fourteen positions after it keep their defaults.
    EXPECT_EQ(read_ok("[0.5]"), expected);

    // Builds on the record above, so relevance_weight is still 0.5 in the longer array.
    expected.salience_weight = 0.0;
    expected.temporal_weight = 1.0;
    expected.reranker_weights = {{"a", 1.0}};
    expected.decay_model.kind = DecayModel::Kind::None;
    expected.candidate_limit = std::nullopt;
    expected.fuse_strategy = FusionStrategy{FusionStrategy::Union{}};
    // Nested records take the array form too: ["p", 2] sets the first two fields and leaves the
    // third at its default of 0.6.
    expected.brain_profile = BrainProfileHint{"p", 2.0, 0.6};
    expected.fts_gather.gather_mode = FtsGatherMode::Unranked;
    // The entries 30, 20, 0, 0, false and the null for scoring repeat the defaults, which is why
    // the expected record has no lines for them.
    EXPECT_EQ(read_ok(R"([0.5, 0, 1, {"a": 1}, 30, "none", 20, null, "Union", 0, 0, false, null, ["p", 2],
                          [false, 10, "original", "unranked"]])"),
              expected);

    // The first fifteen elements are readable, one for each field, so only the length is wrong.
    // The message counts all sixteen.
    EXPECT_EQ(read_error("[0.5, 0.2, 0.1, {}, 30, \"none\", 20, 150, \"union\", 0, 0, false, null, null, {}, 1]"),
              "invalid length 16, expected fewer elements in array");
}

TEST(RecallConfigRecords, EnumerationForms) {
    using S = FusionStrategy;
    struct Case {
        const char* json;
        S strategy;
    };
    // Variant names work in both spellings, "union" and "Union". A variant without data is either
    // a bare string or an object whose single key holds null; one with data needs the object form.
    // For custom, a null "params" counts as given, and the unknown key "extra" is skipped.
    const Case accepted[] = {
        {R"("union")", S{S::Union{}}},
        {R"("Union")", S{S::Union{}}},
        {R"({"union": null})", S{S::Union{}}},
        {R"("VectorOnly")", S{S::VectorOnly{}}},
        {R"({"keyword_only": null})", S{S::KeywordOnly{}}},
        {R"({"Rrf": {"k": 60}})", S::rrf(60)},
        {R"({"weighted": {"weights": [1, -0.5, 0.25]}})", S{S::Weighted{{1.0, -0.5, 0.25}}}},
        {R"({"Weighted": {"weights": []}})", S{S::Weighted{}}},
        {R"({"custom": {"name": "mine", "params": null, "extra": 1}})", S{S::Custom{"mine", nullptr}}},
    };
    for (const auto& c : accepted) {
        auto read = deserialize_fusion_strategy(json::parse(c.json));
        // Ends the test on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
        EXPECT_EQ(*read, c.strategy) << c.json;
    }
    // json("hyperbolic") builds the string value directly; going through json::parse would need
    // quotes inside the literal.
    EXPECT_EQ(deserialize_decay_model(json("hyperbolic")), (DecayModel{DecayModel::Kind::Hyperbolic}));
    EXPECT_EQ(deserialize_gather_mode(json::parse(R"({"unranked": null})")), FtsGatherMode::Unranked);
    EXPECT_EQ(deserialize_selection_rule(json("highest_idf")), FtsSelectionRule::HighestIdf);
}

// Two kinds of message are kept apart. An integer out of range is an invalid value, as with -3 for
// a u32, while a number of the wrong form is an invalid type, as with 200.0 for a u64 although it
// is whole.
TEST(RecallConfigRecords, ReadingErrors) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The full message is pinned, including the order of the listed variants. Null is refused for
    // fields that are not optional, such as min_score. An object without a needed field names that
    // field, while an array that is too short reports its length. An rrf k of 0 and an empty
    // custom name already fail here, at reading, not in the later validation.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct RecallConfig"},
        {"\"x\"", "invalid type: string \"x\", expected struct RecallConfig"},
        {R"({"fuse_strategy": "rrf"})", "invalid type: unit variant, expected struct variant"},
        {R"({"fuse_strategy": {"rrf": {"k": 0}}})", "Rrf k must be >= 1"},
        {R"({"fuse_strategy": {"rrf": {}}})", "missing field `k`"},
        {R"({"fuse_strategy": {"rrf": [60]}})", "invalid type: sequence, expected struct variant"},
        {R"({"fuse_strategy": {"rrf": {"k": 1}, "union": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"fuse_strategy": {}})", "invalid value: map, expected map with a single key"},
        {R"({"fuse_strategy": {"union": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"fuse_strategy": 3})", "invalid type: integer `3`, expected string or map"},
        {R"({"fuse_strategy": "fused"})",
         "unknown variant `fused`, expected one of `Rrf`, `rrf`, `Weighted`, `weighted`, `Union`, `union`, "
         "`VectorOnly`, `vector_only`, `KeywordOnly`, `keyword_only`, `Custom`, `custom`"},
        {R"({"fuse_strategy": {"weighted": {}}})", "missing field `weights`"},
        {R"({"fuse_strategy": {"weighted": {"weights": 1}}})", "invalid type: integer `1`, expected a sequence"},
        {R"({"fuse_strategy": {"weighted": {"weights": [1, "a"]}}})", "invalid type: string \"a\", expected f64"},
        {R"({"fuse_strategy": {"custom": {"name": ""}}})", "missing field `params`"},
        {R"({"fuse_strategy": {"custom": {"name": "", "params": 1}}})", "Custom strategy name must not be empty"},
        {R"({"decay_model": {"power_law": null}})", "invalid type: null, expected struct variant"},
        {R"({"decay_model": {"power_law": {"shape": 1}}})", "missing field `half_life_days`"},
        {R"({"decay_model": "power_law"})", "invalid type: unit variant, expected struct variant"},
        {R"({"decay_model": "Exponential"})",
         "unknown variant `Exponential`, expected one of `exponential`, `hyperbolic`, `power_law`, `none`"},
        {R"({"fts_gather": {"selection_rule": "first"}})",
         "unknown variant `first`, expected one of `original`, `lowest_df`, `highest_idf`"},
        {R"({"fts_gather": {"gather_mode": "all"}})",
         "unknown variant `all`, expected one of `ranked`, `unranked`, `rank_within_cap`"},
        {R"({"fts_gather": null})", "invalid type: null, expected struct RecallFtsGatherConfig"},
        {R"({"fts_gather": {"gather_limit": -3}})", "invalid value: integer `-3`, expected u32"},
        {R"({"scoring": {"max_recall_candidates": 200.0}})", "invalid type: floating point `200.0`, expected u64"},
        {R"({"scoring": {"max_recall_candidates": -1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"scoring": {"weights": null}})", "invalid type: null, expected struct ScoringWeights"},
        {R"({"scoring": {"weights": {"salience": true}}})", "invalid type: boolean `true`, expected f32"},
        {R"({"scoring": {"cjk_model": 5}})", "invalid type: integer `5`, expected a string"},
        {R"({"scoring": {"adjustments": null}})", "invalid type: null, expected a sequence"},
        {R"({"scoring": 1.5})", "invalid type: floating point `1.5`, expected struct ScoringConfig"},
        {R"({"candidate_multiplier": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"candidate_limit": "150"})", "invalid type: string \"150\", expected u32"},
        {R"({"include_breakdown": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"min_score": null})", "invalid type: null, expected f64"},
        {R"({"reranker_weights": null})", "invalid type: null, expected a map"},
        {R"({"reranker_weights": {"a": "1"}})", "invalid type: string \"1\", expected f64"},
        {R"({"brain_profile": {}})", "missing field `profile_id`"},
        {R"({"brain_profile": []})", "invalid length 0, expected struct BrainProfileHint with 3 elements"},
        // Keys are read in ascending order: decay_model fails before min_score.
        {R"({"min_score": "x", "decay_model": 3})", "invalid type: integer `3`, expected string or map"},
        {R"([0.5, "x"])", "invalid type: string \"x\", expected f64"},
    };
    // A mismatch does not stop the loop, so one run shows each wrong message together with its
    // input.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

TEST(RecallConfigRecords, ValidationNamesTheFirstFailingField) {
    // Comparisons with NaN are false, so a check for value < 0 alone would let it through.
    // Together with infinity it shows that finiteness is tested separately.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // A plain function pointer suffices because the lambdas capture nothing; nan and inf can
        // be used inside them since they are constexpr. A change that needed a capture would not
        // convert.
        void (*change)(RecallConfig&);
        const char* message;
    };
    // Each change spoils one rule of an otherwise valid default record. With all three weights at
    // 0.0 each passes its own check, and only the rule that one must be positive fails.
    const Case cases[] = {
        {[](RecallConfig& c) { c.relevance_weight = -0.1; }, "relevance_weight must be a finite non-negative number"},
        {[](RecallConfig& c) { c.salience_weight = nan; }, "salience_weight must be a finite non-negative number"},
        {[](RecallConfig& c) { c.temporal_weight = inf; }, "temporal_weight must be a finite non-negative number"},
        {[](RecallConfig& c) { c.relevance_weight = c.salience_weight = c.temporal_weight = 0.0; },
         "at least one of relevance_weight / salience_weight / temporal_weight must be positive"},
        {[](RecallConfig& c) {
             // "ok" sorts before "text_match" in the map and is valid, so the message has to name
             // the entry that fails and not just the first one.
             c.reranker_weights = {{"ok", 1.0}, {"text_match", -1.0}};
         },
         "reranker_weights[text_match] must be a finite non-negative number"},
        {[](RecallConfig& c) { c.temporal_half_life_days = 0.0; },
         "temporal_half_life_days must be a finite positive number"},
        {[](RecallConfig& c) {
             // The half-life inside the decay model has its own check; temporal_half_life_days
             // still has its valid default of 30 here.
             c.decay_model = {DecayModel::Kind::PowerLaw, -1.0};
         },
         "decay_model.power_law.half_life_days must be a finite positive number"},
        {[](RecallConfig& c) { c.candidate_limit = 0; }, "candidate_limit must be positive when provided"},
        {[](RecallConfig& c) { c.min_score = nan; }, "min_score must be finite"},
        {[](RecallConfig& c) { c.min_salience = -inf; }, "min_salience must be finite"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so that an earlier fault cannot hide a later one.
        RecallConfig config;
        c.change(config);
        auto valid = validate_recall_config(config);
        ASSERT_FALSE(valid.has_value()) << c.message;
        EXPECT_EQ(valid.error().to_string(), std::string("invalid input: ") + c.message);
    }
    RecallConfig edge;
    // Negative zero compares equal to zero and passes as non-negative. The other weights, 0.2 and
    // 0.1, satisfy the rule that one must be positive.
    edge.relevance_weight = -0.0;
    // No limit at all is valid, unlike a limit of 0, which is refused above.
    edge.candidate_limit = std::nullopt;
    // This NaN is accepted: the validation does not extend to min_raw_relevance of the nested
    // scoring record.
    edge.scoring = ScoringConfig{.min_raw_relevance = std::numeric_limits<float>::quiet_NaN()};
    EXPECT_TRUE(validate_recall_config(edge).has_value());
}

TEST(RecallConfigRecords, EffectiveTextGatheringAndEnvironmentError) {
    RecallFtsGatherConfig configured;
    configured.enabled = true;
    configured.term_k = 3;
    const RecallFtsGatherConfig from_env{.cjk_bypass_ranked = false};
    // Settings from the environment replace the configured ones as a whole, not field by field:
    // term_k is back at its default of 10, not the configured 3, and enabled is false again.
    EXPECT_EQ(fts_gather_or_config(from_env, configured), from_env);
    EXPECT_EQ(fts_gather_or_config(std::nullopt, configured), configured);

    // The inner error is put in as its full text, which already starts with "invalid input: ", so
    // that prefix appears twice in the result. The kind stays InvalidInput.
    const auto wrapped =
        fts_gather_env_error(RuntimeError::invalid_input("VANTU_RECALL_FTS_TERM_K must be 1..10, got 0"));
    EXPECT_EQ(wrapped.kind(), RuntimeError::Kind::InvalidInput);
    EXPECT_EQ(wrapped.to_string(),
              "invalid input: fts_gather env parse error: invalid input: VANTU_RECALL_FTS_TERM_K must be 1..10, got 0");
}

TEST(RecallConfigRecords, CjkModelChoice) {
    const std::vector<std::string> models = {"bge-small-en-v1.5", "paraphrase-multilingual-minilm-l12-v2",
                                             "multilingual-e5-small"};
    // Runs the two steps in order: the requested name is looked up among the configured models,
    // then the result, possibly empty, goes to the choice along with the whole list.
    auto choose = [](std::optional<std::string> cjk, std::span<const std::string> names) {
        return pick_cjk_model(find_configured_model(cjk, names), names);
    };
    // Two of the names contain "multilingual"; the one that comes earlier in the list is chosen.
    EXPECT_EQ(choose(std::nullopt, models), "paraphrase-multilingual-minilm-l12-v2");
    EXPECT_EQ(choose("multilingual-e5-small", models), "multilingual-e5-small");
    // A requested model that is not in the list is treated as if none had been requested, and
    // gives no error.
    EXPECT_EQ(choose("not-configured", models), "paraphrase-multilingual-minilm-l12-v2");
    const std::vector<std::string> english = {"bge-small-en-v1.5"};
    EXPECT_EQ(choose(std::nullopt, english), std::nullopt);
    // A configured model that is asked for by name is used even though the same list yields
    // nothing without a request.
    EXPECT_EQ(choose("bge-small-en-v1.5", english), "bge-small-en-v1.5");
    const std::vector<std::string> upper = {"Multilingual-X"};
    // "Multilingual-X", with its capital M, is not picked up without a request.
    EXPECT_EQ(choose(std::nullopt, upper), std::nullopt);
}

}  // namespace
}  // namespace vantu::memory
