/*
 * Pins how recall arguments are parsed and checked, how environment variables override the text
 * gathering settings, and how profiling is switched on and its lines are written. Arguments go
 * from JSON through parse_recall_params, and single values such as the minimum score or the
 * strategy name are then judged by functions of their own. Refusals are matched as whole messages,
 * so wording and the order of checks are part of the contract. The environment tests change
 * process-wide state and clear it around each test. The profiling switch can be settled only once
 * per process, so its two tests exclude each other within one run.
 */
#include "vantu/pack_memory/recall_params.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantu/pack_memory/recall_profile.hpp"

namespace vantu::memory {
namespace {

using nlohmann::json;

// This order does double duty: the unknown-field message lists the keys this way, and the array
// form of the arguments assigns its elements by the same positions.
constexpr const char* kFifteenKeys =
    "`query`, `limit`, `memory_type`, `min_score`, `min_salience`, `config`, `top_k`, `fusion_strategy`, "
    "`score_floor`, `embedding_model`, `include_breakdown`, `tags`, `tag_mode`, `entity_names`, `full_content`";

// Returns the word "accepted" when parsing succeeds, so a case that wrongly passes shows up as a
// plain text mismatch instead of reading an error that is not there.
std::string params_error(const char* text) {
    auto read = parse_recall_params(json::parse(text));
    return read ? std::string("accepted") : read.error().to_string();
}

TEST(RecallParams, ReadsEveryKeyOfTheObjectForm) {
    // The two large numbers are the highest values of their types: 4294967295 for the 32-bit limit
    // and 18446744073709551615 for the 64-bit top_k. Reading either through a signed or floating
    // type on the way would spoil it.
    auto read = parse_recall_params(json::parse(R"({
        "query": "q", "limit": 4294967295, "memory_type": "semantic", "min_score": 35, "min_salience": 0.2,
        "config": {"salience_weight": 0.5}, "top_k": 18446744073709551615, "fusion_strategy": "rrf",
        "score_floor": 1e39, "embedding_model": "m", "include_breakdown": true, "tags": ["a", "b"],
        "tag_mode": {"all": null}, "entity_names": ["Ada"], "full_content": false})"));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->query, "q");
    EXPECT_EQ(read->limit, 4294967295U);
    EXPECT_EQ(read->memory_type, "semantic");
    EXPECT_EQ(read->min_score, 35.0);
    EXPECT_EQ(read->min_salience, 0.2);
    ASSERT_TRUE(read->config);
    EXPECT_EQ(read->config->salience_weight, 0.5);
    // The input's config gives only salience_weight, so this value shows that members left out of
    // a partial config keep their defaults.
    EXPECT_EQ(read->config->relevance_weight, 0.7);
    EXPECT_EQ(read->top_k, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read->fusion_strategy, "rrf");
    // 1e39 is beyond the largest float, about 3.4e38, and becomes infinity here without an error.
    // The refusal comes later, from effective_min_score.
    EXPECT_EQ(read->score_floor, std::numeric_limits<float>::infinity());
    EXPECT_EQ(read->tags, (std::vector<std::string>{"a", "b"}));
    // The mode was given as the map {"all": null}, which must read the same as the plain string
    // "all" used in the array form further down.
    EXPECT_EQ(read->tag_mode, TagMode::All);
    EXPECT_EQ(read->entity_names, std::vector<std::string>{"Ada"});
    EXPECT_EQ(read->full_content, false);

    // For the optional keys an explicit null means the same as leaving the key out. The tag mode
    // is not optional in that sense: it falls back to Any when absent, but null is refused, as the
    // next test shows.
    auto minimal = parse_recall_params(json::parse(R"({"query": "q", "config": null, "limit": null})"));
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->config);
    EXPECT_FALSE(minimal->limit);
    EXPECT_EQ(minimal->tag_mode, TagMode::Any);

    // The array form needs all 15 elements, with null standing for an omitted optional. Counting
    // from zero, the 0 sits at position 6, which is top_k, and "all" at position 12, which is
    // tag_mode.
    auto array = parse_recall_params(
        json::parse(R"(["q", null, null, null, null, null, 0, null, null, null, null, null, "all", null, null])"));
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->top_k, 0U);
    EXPECT_EQ(array->tag_mode, TagMode::All);
}

TEST(RecallParams, Refusals) {
    struct Case {
        const char* arguments;
        std::string error;
    };
    const std::string found_float = "invalid type: floating point `2.5`, expected u32";
    // Object keys are visited in sorted order, not as written, and the first bad one ends the
    // reading. So {"zeta": 1, "limit": "x"} reports limit, although zeta is unknown and stands
    // first. A missing query is noticed only after the keys that are present: {"limit": -1}
    // complains about the number, {"limit": 4} about the query.
    const Case cases[] = {
        {R"({"query": "q", "verbose": true})",
         std::string("invalid input: unknown field `verbose`, expected one of ") + kFifteenKeys},
        {R"({"limit": -1})", "invalid input: invalid value: integer `-1`, expected u32"},
        {R"({"zeta": 1, "limit": "x"})", "invalid input: invalid type: string \"x\", expected u32"},
        {R"({"limit": 4})", "invalid input: missing field `query`"},
        {R"({"query": "q", "limit": 4294967296})", "invalid input: invalid value: integer `4294967296`, expected u32"},
        {R"({"query": "q", "limit": 2.5})", "invalid input: " + found_float},
        {R"({"query": "q", "top_k": -3})", "invalid input: invalid value: integer `-3`, expected u64"},
        {R"({"query": null})", "invalid input: invalid type: null, expected a string"},
        {R"({"query": "q", "tag_mode": null})", "invalid input: invalid type: null, expected string or map"},
        {R"({"query": "q", "tag_mode": "some"})", "invalid input: unknown variant `some`, expected `any` or `all`"},
        {R"({"query": "q", "tags": "a"})", "invalid input: invalid type: string \"a\", expected a sequence"},
        {R"({"query": "q", "tags": [1]})", "invalid input: invalid type: integer `1`, expected a string"},
        {R"({"query": "q", "full_content": 1})", "invalid input: invalid type: integer `1`, expected a boolean"},
        {R"({"query": "q", "config": {"candidate_limit": 1.5}})",
         "invalid input: invalid type: floating point `1.5`, expected u32"},
        // "config" sorts before "limit": its error is the one reported.
        {R"({"query": "q", "limit": "x", "config": 3})",
         "invalid input: invalid type: integer `3`, expected struct RecallConfig"},
        {"7", "invalid input: invalid type: integer `7`, expected struct RecallParams"},
        {R"(["q", null, null])", "invalid input: invalid length 3, expected struct RecallParams with 15 elements"},
        {R"(["q", null, null, null, null, null, null, null, null, null, null, null, "any", null, null, null])",
         "invalid input: invalid length 16, expected fewer elements in array"},
    };
    for (const Case& c : cases) EXPECT_EQ(params_error(c.arguments), c.error) << c.arguments;
}

TEST(RecallParams, MemoryTypeAndFusionStrategyNames) {
    // Names are matched exactly, case included, so "Episodic" is refused even though "episodic" is
    // valid.
    EXPECT_TRUE(validate_memory_type("episodic"));
    EXPECT_TRUE(validate_memory_type("semantic"));
    EXPECT_EQ(validate_memory_type("Episodic").error().to_string(),
              "invalid input: unknown memory_type \"Episodic\"; valid: episodic | semantic");

    // A bare name carries no settings, so the parser supplies them: k is 60 for rrf, and the
    // weights are 0.3 and 0.7 for weighted.
    EXPECT_EQ(*parse_fusion_strategy("rrf"), FusionStrategy::rrf(60));
    EXPECT_EQ(*parse_fusion_strategy("weighted"), (FusionStrategy{FusionStrategy::Weighted{{0.3, 0.7}}}));
    EXPECT_EQ(*parse_fusion_strategy("union"), FusionStrategy{FusionStrategy::Union{}});
    EXPECT_EQ(*parse_fusion_strategy("vector_only"), FusionStrategy{FusionStrategy::VectorOnly{}});
    EXPECT_EQ(*parse_fusion_strategy("keyword_only"), FusionStrategy{FusionStrategy::KeywordOnly{}});
    // Neither case nor surrounding spaces are forgiven. "custom" is refused although
    // FusionStrategy has a Custom form, because a name alone is not enough to select it here.
    for (const char* bad : {"Weighted", "RRF", " rrf", "custom"}) {
        auto parsed = parse_fusion_strategy(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().to_string(),
                  "invalid input: invalid fusion_strategy \"" + std::string(bad) +
                      "\": must be one of \"rrf\", \"weighted\", \"union\", \"vector_only\", \"keyword_only\"");
    }
}

TEST(RecallParams, MeaningfulAndCjkQueries) {
    // The accepted and refused lists hold near neighbours, so a small change to the rule shows.
    // "abcabc" passes but "ababab" does not; "a b" passes but "aaa bbb" does not; "x1" is refused
    // alone yet does no harm beside "hello". One Chinese character is enough where one Latin
    // letter is not.
    for (const char* yes : {"ab", "a b", "hello", "abcabc", "aaaaa b", "东", "aabbb", " x1 hello "})
        EXPECT_TRUE(is_meaningful_query(yes)) << yes;
    // "AaAa" is refused like "aaa", so a change of case does not count as variety.
    for (const char* no : {"", "   ", "a", "x1", "123", "aaa", "aaa bbb", "AaAa", "ababab", "a-a-a-a", "!!"})
        EXPECT_FALSE(is_meaningful_query(no)) << no;

    // An empty query has no characters to take a share of, and the answer for it is fixed as
    // false.
    EXPECT_FALSE(is_cjk_query(""));
    // 3 of 20 characters is exactly 15%: not CJK; 4 of 20 is.
    EXPECT_FALSE(is_cjk_query("东京都aaaaaaaaaaaaaaaaa"));
    // The share is taken over characters, not bytes. In the case above, 3 of 20 characters is 15%,
    // but in UTF-8 it would be 9 of 26 bytes, about 35%, and the query would wrongly count as CJK.
    EXPECT_TRUE(is_cjk_query("东京都市aaaaaaaaaaaaaaaa"));
    EXPECT_TRUE(is_cjk_query("한국어"));
    EXPECT_FALSE(is_cjk_query("hello world"));
}

TEST(RecallParams, MinimumScoreNormalisation) {
    struct Case {
        double given;
        float fraction;
    };
    // Values up to and including 1.0 are taken as fractions and larger ones as percentages, so 1.0
    // means 100% while 1.5 means 1.5%, or 0.015.
    for (const Case& c : {Case{0.35, 0.35F}, Case{1.0, 1.0F}, Case{35.0, 0.35F}, Case{100.0, 1.0F}, Case{0.0, 0.0F},
                          Case{-0.0, 0.0F}, Case{1.5, 0.015F}}) {
        auto min = effective_min_score(c.given);
        ASSERT_TRUE(min) << c.given;
        // This is an exact comparison with no tolerance: 35.0 must give the very same float as the
        // literal 0.35F. Negative zero passes because it compares equal to zero.
        EXPECT_EQ(*min, c.fraction) << c.given;
    }
    // The ranges are written with an en dash, U+2013, so a plain hyphen in the message would fail.
    // The number itself is printed without a needless fraction or an exponent: 150.0 as 150, and
    // 1e21 written out in full.
    const std::string range = " out of range: must be 0.0\u20131.0 (fraction) or 0\u2013100 (percent)";
    EXPECT_EQ(effective_min_score(100.5).error().to_string(), "invalid input: min_score 100.5" + range);
    EXPECT_EQ(effective_min_score(-0.1).error().to_string(), "invalid input: min_score -0.1" + range);
    EXPECT_EQ(effective_min_score(150.0).error().to_string(), "invalid input: min_score 150" + range);
    EXPECT_EQ(effective_min_score(-0.25).error().to_string(), "invalid input: min_score -0.25" + range);
    EXPECT_EQ(effective_min_score(1e21).error().to_string(), "invalid input: min_score 1000000000000000000000" + range);
    // Infinity gets the message about finiteness, not the one about range, so that check has to
    // come first.
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(effective_min_score(bad).error().to_string(), "invalid input: min_score must be finite");
    // A score floor past the float range reads as infinite.
    auto floor = parse_recall_params(json::parse(R"({"query": "q", "score_floor": 1e39})"));
    EXPECT_EQ(effective_min_score(*floor->score_floor).error().to_string(), "invalid input: min_score must be finite");
}

TEST(RecallParams, ValuesToJsonArrayKeepsOrder) {
    EXPECT_EQ(values_to_json_array({json(1), json("a"), json::object()}).dump(), R"([1,"a",{}])");
    // An empty list must give an empty array and not null.
    EXPECT_EQ(values_to_json_array({}).dump(), "[]");
}

// ---- text gathering from the environment ----

constexpr const char* kFtsVariables[] = {
    "VANTU_RECALL_FTS_GATHER",
    "VANTU_RECALL_FTS_TERM_K",
    "VANTU_RECALL_FTS_SELECTION",
    "VANTU_RECALL_FTS_GATHER_LIMIT",
    "VANTU_RECALL_FTS_GATHER_MULTIPLIER",
    "VANTU_RECALL_FTS_CJK_BYPASS",
};

// Environment variables belong to the whole process, so the listed ones are removed before and
// after each test. A variable missing from kFtsVariables would keep its value and could change the
// outcome of later tests.
class FtsGatherEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kFtsVariables) ::unsetenv(name);
    }
    // Clears first so that the given variable is the only listed one set; otherwise the value from
    // the previous case could be the one reported.
    static std::string error_of(const char* name, const char* value) {
        clear();
        ::setenv(name, value, 1);
        auto read = read_fts_gather_env();
        return read ? std::string("accepted") : read.error().to_string();
    }
};

TEST_F(FtsGatherEnv, NothingSetMeansNoOverride) {
    auto read = read_fts_gather_env();
    // The result has two layers. The outer one tells whether reading succeeded, the inner one
    // whether any override was found; with nothing set, reading succeeds and the inner layer is
    // empty, so the configured record is used as it stands.
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    RecallFtsGatherConfig configured;
    configured.gather_mode = FtsGatherMode::Unranked;
    EXPECT_EQ(fts_gather_or_config(*read, configured), configured);
}

TEST_F(FtsGatherEnv, AcceptedValues) {
    struct Case {
        const char* name;
        const char* value;
        RecallFtsGatherConfig expected;
    };
    // Setting any one of the variables yields a complete record: gathering enabled and every other
    // member at its default. Setting only the term count therefore also switches gathering on, and
    // "ranked" gives exactly this base.
    RecallFtsGatherConfig base;
    base.enabled = true;
    // Works on a copy of base, so the changes made for one case do not carry over into the next.
    auto with = [&](auto change) {
        RecallFtsGatherConfig c = base;
        change(c);
        return c;
    };
    // Number parsing allows a leading plus and leading zeros: "+5" reads as 5 and "007" as 7. The
    // limit case uses the highest 32-bit value.
    const Case cases[] = {
        {"VANTU_RECALL_FTS_GATHER", "baseline", with([](auto& c) { c.enabled = false; })},
        {"VANTU_RECALL_FTS_GATHER", "ranked", base},
        {"VANTU_RECALL_FTS_GATHER", "rank_subset", with([](auto& c) { c.gather_mode = FtsGatherMode::RankWithinCap; })},
        {"VANTU_RECALL_FTS_GATHER", "unranked", with([](auto& c) { c.gather_mode = FtsGatherMode::Unranked; })},
        {"VANTU_RECALL_FTS_TERM_K", "3", with([](auto& c) { c.term_k = 3; })},
        {"VANTU_RECALL_FTS_TERM_K", "+5", with([](auto& c) { c.term_k = 5; })},
        {"VANTU_RECALL_FTS_TERM_K", "007", with([](auto& c) { c.term_k = 7; })},
        {"VANTU_RECALL_FTS_SELECTION", "lowest_df",
         with([](auto& c) { c.selection_rule = FtsSelectionRule::LowestDf; })},
        {"VANTU_RECALL_FTS_SELECTION", "highest_idf",
         with([](auto& c) { c.selection_rule = FtsSelectionRule::HighestIdf; })},
        {"VANTU_RECALL_FTS_GATHER_LIMIT", "4294967295", with([](auto& c) { c.gather_limit = 4294967295U; })},
        {"VANTU_RECALL_FTS_GATHER_MULTIPLIER", "9", with([](auto& c) { c.gather_cap_multiplier = 9; })},
        {"VANTU_RECALL_FTS_CJK_BYPASS", "0", with([](auto& c) { c.cjk_bypass_ranked = false; })},
        {"VANTU_RECALL_FTS_CJK_BYPASS", "false", with([](auto& c) { c.cjk_bypass_ranked = false; })},
        {"VANTU_RECALL_FTS_CJK_BYPASS", "true", base},
        {"VANTU_RECALL_FTS_CJK_BYPASS", "1", base},
    };
    for (const Case& c : cases) {
        // The fixture clears only around the whole test, so each round has to remove the variable
        // set by the round before.
        clear();
        ::setenv(c.name, c.value, 1);
        auto read = read_fts_gather_env();
        ASSERT_TRUE(read) << c.name << "=" << c.value << ": " << read.error().to_string();
        ASSERT_TRUE(*read) << c.name;
        EXPECT_EQ(**read, c.expected) << c.name << "=" << c.value;
    }
    // Baseline together with a selection keeps both.
    clear();
    ::setenv("VANTU_RECALL_FTS_GATHER", "baseline", 1);
    ::setenv("VANTU_RECALL_FTS_SELECTION", "lowest_df", 1);
    auto both = read_fts_gather_env();
    // The order matters: the inner optional may be looked at only once the outer result is known
    // to hold a value.
    ASSERT_TRUE(both && *both);
    EXPECT_FALSE((*both)->enabled);
    EXPECT_EQ((*both)->selection_rule, FtsSelectionRule::LowestDf);
    // The override replaces a configured record whole.
    RecallFtsGatherConfig configured;
    configured.gather_mode = FtsGatherMode::Unranked;
    configured.term_k = 2;
    // Neither Unranked nor the term count of 2 survives, although the environment set neither
    // member; the override's defaults win over configured values.
    EXPECT_EQ(fts_gather_or_config(*both, configured), **both);
}

TEST_F(FtsGatherEnv, RefusedValues) {
    struct Case {
        const char* name;
        const char* value;
        const char* error;
    };
    // Numbers fail in two ways. Text that does not parse is echoed as written, such as "-1", an
    // empty value, or 18446744073709551616, which is one past the 64-bit range. A number that
    // parses but lies outside 1..10 is printed from its value, so "0011" is reported as 11. An
    // empty variable counts as set, and words are matched without trimming or folding case.
    const Case cases[] = {
        {"VANTU_RECALL_FTS_GATHER", "Ranked",
         "VANTU_RECALL_FTS_GATHER must be baseline|ranked|rank_subset|unranked, got Ranked"},
        {"VANTU_RECALL_FTS_GATHER", " ranked",
         "VANTU_RECALL_FTS_GATHER must be baseline|ranked|rank_subset|unranked, got  ranked"},
        {"VANTU_RECALL_FTS_TERM_K", "0", "VANTU_RECALL_FTS_TERM_K must be 1..10, got 0"},
        {"VANTU_RECALL_FTS_TERM_K", "11", "VANTU_RECALL_FTS_TERM_K must be 1..10, got 11"},
        {"VANTU_RECALL_FTS_TERM_K", "0011", "VANTU_RECALL_FTS_TERM_K must be 1..10, got 11"},
        {"VANTU_RECALL_FTS_TERM_K", "-1", "VANTU_RECALL_FTS_TERM_K must be a positive integer 1..10, got -1"},
        {"VANTU_RECALL_FTS_TERM_K", "ten", "VANTU_RECALL_FTS_TERM_K must be a positive integer 1..10, got ten"},
        {"VANTU_RECALL_FTS_TERM_K", "", "VANTU_RECALL_FTS_TERM_K must be a positive integer 1..10, got "},
        {"VANTU_RECALL_FTS_TERM_K", "18446744073709551616",
         "VANTU_RECALL_FTS_TERM_K must be a positive integer 1..10, got 18446744073709551616"},
        {"VANTU_RECALL_FTS_SELECTION", "idf",
         "VANTU_RECALL_FTS_SELECTION must be original|lowest_df|highest_idf, got idf"},
        {"VANTU_RECALL_FTS_GATHER_LIMIT", "4294967296",
         "VANTU_RECALL_FTS_GATHER_LIMIT must be a positive integer, got 4294967296"},
        {"VANTU_RECALL_FTS_GATHER_LIMIT", "0", "VANTU_RECALL_FTS_GATHER_LIMIT must be > 0"},
        {"VANTU_RECALL_FTS_GATHER_MULTIPLIER", "x",
         "VANTU_RECALL_FTS_GATHER_MULTIPLIER must be a positive integer, got x"},
        {"VANTU_RECALL_FTS_GATHER_MULTIPLIER", "0", "VANTU_RECALL_FTS_GATHER_MULTIPLIER must be > 0"},
        {"VANTU_RECALL_FTS_CJK_BYPASS", "yes", "VANTU_RECALL_FTS_CJK_BYPASS must be 1|0, got yes"},
        {"VANTU_RECALL_FTS_CJK_BYPASS", "TRUE", "VANTU_RECALL_FTS_CJK_BYPASS must be 1|0, got TRUE"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.name, c.value), std::string("invalid input: ") + c.error) << c.name << "=" << c.value;

    // GATHER is reported before TERM_K; the recall wraps the message.
    clear();
    ::setenv("VANTU_RECALL_FTS_TERM_K", "0", 1);
    ::setenv("VANTU_RECALL_FTS_GATHER", "fast", 1);
    auto read = read_fts_gather_env();
    ASSERT_FALSE(read);
    // The prefix "invalid input:" appears twice because the wrapper puts the complete text of the
    // inner error, prefix included, behind its own.
    EXPECT_EQ(fts_gather_env_error(read.error()).to_string(),
              "invalid input: fts_gather env parse error: invalid input: VANTU_RECALL_FTS_GATHER must be "
              "baseline|ranked|rank_subset|unranked, got fast");

    // A value that is not UTF-8 counts as unset.
    clear();
    ::setenv("VANTU_RECALL_FTS_GATHER", "\xff", 1);
    // The byte 0xFF cannot occur in UTF-8, so the result is a success with no override, not the
    // refusal that an unknown word would get.
    auto unset = read_fts_gather_env();
    ASSERT_TRUE(unset);
    EXPECT_FALSE(*unset);
}

TEST(FtsGatherValidation, ZeroFieldsRefusedInOrder) {
    // Two members are zero at once, so the first message shows that term_k is checked before the
    // multiplier. Each is then mended in turn to let the next check speak.
    RecallFtsGatherConfig c;
    c.term_k = 0;
    c.gather_cap_multiplier = 0;
    EXPECT_EQ(validate_fts_gather_config(c).error().to_string(), "invalid input: fts_gather.term_k must be > 0");
    c.term_k = 1;
    EXPECT_EQ(validate_fts_gather_config(c).error().to_string(),
              "invalid input: fts_gather.gather_cap_multiplier must be > 0");
    c.gather_cap_multiplier = 1;
    c.gather_limit = 0;
    EXPECT_EQ(validate_fts_gather_config(c).error().to_string(),
              "invalid input: fts_gather.gather_limit must be > 0 when provided");
    c.gather_limit = 1;
    EXPECT_TRUE(validate_fts_gather_config(c));
}

// ---- profiling (the switch is settled once per process; CTest runs each
// test in its own process) ----

bool profile_switch_settled = false;

TEST(RecallProfile, EmptyValueSwitchesOnOnceAndCallsAreNumbered) {
    // When both switch tests run in one process, whichever comes second cannot start from an
    // unsettled switch and is skipped.
    if (profile_switch_settled) GTEST_SKIP() << "switch already settled in this process";
    profile_switch_settled = true;
    ::setenv("VANTU_RECALL_PROFILE", "", 1);
    // Being set is what counts, not the content: an empty value switches profiling on.
    EXPECT_TRUE(recall_profile_enabled());
    ::unsetenv("VANTU_RECALL_PROFILE");
    EXPECT_TRUE(recall_profile_enabled());  // settled by the first use
    // Numbers start at 0 for the process, and current_recall_call repeats the latest one handed
    // out. A profiled recall started earlier in the same process would shift these values.
    EXPECT_EQ(begin_profiled_recall(), 0U);
    EXPECT_EQ(current_recall_call(), 0U);
    EXPECT_EQ(begin_profiled_recall(), 1U);
    EXPECT_EQ(current_recall_call(), 1U);
}

TEST(RecallProfile, UnsetStaysOff) {
    if (profile_switch_settled) GTEST_SKIP() << "switch already settled in this process";
    profile_switch_settled = true;
    ::unsetenv("VANTU_RECALL_PROFILE");
    // This first query settles the switch as off, so setting the variable afterwards has no
    // effect.
    EXPECT_FALSE(recall_profile_enabled());
    ::setenv("VANTU_RECALL_PROFILE", "1", 1);
    EXPECT_FALSE(recall_profile_enabled());
    ::unsetenv("VANTU_RECALL_PROFILE");
}

TEST(RecallProfile, LineForm) {
    using std::chrono::nanoseconds;
    // Durations are cut to whole microseconds, not rounded: 1999 ns gives 1. With no count passed,
    // the "n" member is left out altogether.
    EXPECT_EQ(profile_line_text(0, "setup", nanoseconds(1'999)), R"({"c":0,"s":"setup","us":1})");
    EXPECT_EQ(profile_line_text(7, "fts", nanoseconds(1'520'000), 40), R"({"c":7,"s":"fts","us":1520,"n":40})");
    // Extra name and value pairs follow "n" at the end of the line. Members keep this fixed order
    // and are not sorted, unlike a dumped json object.
    const std::pair<std::string_view, std::string_view> route[] = {{"route", "ann"}};
    EXPECT_EQ(profile_line_text(3, "ann", nanoseconds(2'000'000'500), 5, route),
              R"({"c":3,"s":"ann","us":2000000,"n":5,"route":"ann"})");
}

}  // namespace
}  // namespace vantu::memory
