/*
 * Exercises the recall pipeline one stage at a time: first pure functions on hand-built data, then
 * gathering and hydration against a database with a hash embedder. A query travels from term
 * extraction through text and vector gathering, hydration of live notes and fusion to scoring. The
 * pure tests use small integer ids and hand-picked scores, so expected values can be worked out on
 * paper. The database tests store notes through the fixture and wait for background work before
 * they assert on the vector index, because the route a search takes depends on whether that index
 * is ready. Index and query cache belong to the pack, so steps within one such test build on each
 * other.
 */
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../runtime/tests/hash_embedder.hpp"
#include "memory_fixture.hpp"
#include "vantu/fusion/fused_hit.hpp"
#include "vantu/pack_memory/recall_candidates.hpp"
#include "vantu/pack_memory/recall_scoring.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/log.hpp"

namespace vantu::memory {
namespace {

using nlohmann::json;

// Pads the number to twelve digits in the last UUID group, so ids compare in the same order as
// their integers. The parse result is dereferenced unchecked, which holds for non-negative numbers
// of at most twelve digits.
Uuid pipeline_id(int i) { return *parse_uuid(fmt::format("00000000-0000-4000-8000-{:012d}", i)); }
std::int64_t fx(double v) { return to_fixed(v); }

// ---- pure stages ----

TEST(RecallTerms, QueryTermExtraction) {
    struct Case {
        const char* query;
        std::vector<std::string> terms;
    };
    // Foo, foo and FOO collapse into one term while the two spellings of the umlaut word both
    // survive, so case folding is expected to touch ASCII letters and leave others alone.
    // Punctuation is stripped at the ends of a term but kept inside it, and the twelve-word query
    // stops after ten terms.
    const Case cases[] = {
        {"Foo foo FOO", {"foo"}},
        {"\xC3\x84rger \xC3\xA4rger", {"\xC3\x84rger", "\xC3\xA4rger"}},
        {"a+b, (c)!", {"a+b", "c"}},
        {"--hello--", {"hello"}},
        {"don't stop-gap", {"don't", "stop-gap"}},
        {"one two three four five six seven eight nine ten eleven twelve",
         {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}},
        {" ,.;:?! ( ) ", {}},
        {"\xE4\xB8\x9C\xE4\xBA\xAC\xE3\x80\x80tokyo", {"\xE4\xB8\x9C\xE4\xBA\xAC", "tokyo"}},  // ideographic space
    };
    for (const Case& c : cases) EXPECT_EQ(query_terms(c.query), c.terms) << c.query;
}

// The last number in each statistics row is the score that selection ranks by; the flag switches
// between that ranking and plain query order.
TEST(RecallTerms, SelectionByIdf) {
    const std::vector<std::string> terms = {"a", "b", "c"};
    const std::vector<TermStats> stats = {{"a", "a", 0, 0, 0.2}, {"b", "b", 0, 0, 2.1}, {"c", "c", 0, 0, 0.7}};
    EXPECT_EQ(select_gather_terms(terms, stats, true, 2), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(select_gather_terms(terms, stats, false, 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(select_gather_terms(terms, stats, true, 0), std::vector<std::string>{});
    // A limit above the number of terms returns them as they stand, a first, although a has the
    // lowest score.
    EXPECT_EQ(select_gather_terms(terms, stats, true, 9), terms);
    // A term without statistics scores 0; equal scores keep query order.
    const std::vector<TermStats> partial = {{"c", "c", 0, 0, 0.5}};
    // Term c wins with 0.5, then a and b tie at 0 and a comes earlier in the query. The result
    // still lists a before c, so the chosen terms come back in query order, not in score order.
    EXPECT_EQ(select_gather_terms(terms, partial, true, 2), (std::vector<std::string>{"a", "c"}));
}

TEST(RecallTags, FilterTable) {
    struct Case {
        std::optional<json> properties;
        std::vector<std::string> requested;
        TagMode mode;
        bool matches;
    };
    // The number beside the string checks that a tag of another type is passed over instead of
    // spoiling the match.
    const json work = {{"tags", {1, "work"}}};
    // Tags count only as an array: the bare string "work" does not match a request for "work".
    // Comparison is case-sensitive, and All needs each requested tag in the note, so {a, c} fails
    // {a, b} under All but passes under Any.
    const Case cases[] = {
        {std::nullopt, {"a"}, TagMode::Any, false},
        {json{{"tags", "work"}}, {"work"}, TagMode::Any, false},
        {work, {"work"}, TagMode::Any, true},
        {work, {"work"}, TagMode::All, true},
        {work, {"Work"}, TagMode::Any, false},
        {json{{"tags", {"b", "c", "a"}}}, {"a", "b"}, TagMode::All, true},
        {json{{"tags", {"a", "c"}}}, {"a", "b"}, TagMode::All, false},
        {json{{"tags", {"a", "c"}}}, {"a", "b"}, TagMode::Any, true},
        {json::array(), {"a"}, TagMode::Any, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches_tag_filter(c.properties, c.requested, c.mode), c.matches)
            << (c.properties ? c.properties->dump() : "none");
}

// Turns short lists of number and score into gathered candidates. Ranks are handed out from 1 in
// the order given and nothing is sorted, so a test can build a list whose scores rise with rank.
GatheredCandidates gathered_of(std::vector<std::pair<int, double>> text,
                               std::vector<std::vector<std::pair<int, double>>> models) {
    GatheredCandidates g;
    std::uint32_t rank = 0;
    for (auto [id, score] : text) g.text_hits.push_back({pipeline_id(id), fx(score), ++rank, {}, {}});
    int m = 0;
    for (const auto& list : models) {
        ModelVectorCandidates& model = g.vector.per_model.emplace_back();
        model.model = "m" + std::to_string(m++);
        // Each model ranks its own list, so counting starts over here; otherwise the second
        // model's best hit would carry a rank that continues from the first.
        rank = 0;
        for (auto [id, score] : list) model.candidates.push_back({pipeline_id(id), fx(score), ++rank});
    }
    return g;
}

// Maps fused ids back to test integers by trying 0 to 99 for each candidate, keeping fused order.
// An id outside that range vanishes from the result without a failure, so tests that use this
// helper must stay below 100.
std::vector<std::pair<int, CandidateSource>> fused_ids(const std::vector<FusedCandidate>& fused) {
    std::vector<std::pair<int, CandidateSource>> out;
    for (const auto& f : fused) {
        for (int i = 0; i < 100; ++i)
            if (pipeline_id(i) == f.note_id) out.emplace_back(i, f.source);
    }
    return out;
}

TEST(RecallFusion, PerStrategy) {
    using S = CandidateSource;
    std::unordered_set<Uuid> all;
    for (int i = 0; i < 100; ++i) all.insert(pipeline_id(i));
    const auto g = gathered_of({{1, 1.0}, {2, 0.5}, {3, 0.1}}, {{{2, 0.9}, {4, 0.8}, {5, 0.1}}});
    RecallConfig config;  // weighted [0.7, 0.3]: vector 0.7, text 0.3

    // Each list is first scaled so that its lowest score becomes 0 and its highest 1: note 4 gets
    // (0.8 - 0.1) / (0.9 - 0.1) = 0.875. Notes 3 and 5 are the lowest of their lists and tie at 0,
    // which leaves the smaller id first.
    auto fused = fuse_recall_candidates(g, all, config, 10);
    // 2: vector 1.0*0.7 + text 0.444*0.3; 4: 0.875*0.7; 1: 0.3 (text top); 3, 5: 0.
    EXPECT_EQ(fused_ids(fused), (std::vector<std::pair<int, S>>{
                                    {2, S::Both}, {4, S::Vector}, {1, S::Text}, {3, S::Text}, {5, S::Vector}}));
    EXPECT_NEAR(static_cast<double>(fused[0].fused_score) / kFixedOne, 0.7 + 0.3 * (0.4 / 0.9), 1e-8);

    // Empty weights and [0, 0] fuse half and half; [1] drops text-only notes' weight.
    config.fuse_strategy = FusionStrategy{FusionStrategy::Weighted{}};
    // At half and half note 2 scores 0.5 + 0.222 = 0.722 and stays in front, while note 1 with 0.5
    // overtakes note 4 with 0.4375.
    auto half = fuse_recall_candidates(g, all, config, 10);
    config.fuse_strategy = FusionStrategy{FusionStrategy::Weighted{{0, 0}}};
    EXPECT_EQ(fuse_recall_candidates(g, all, config, 10), half);
    EXPECT_EQ(fused_ids(half).front().first, 2);

    // Custom fuses exactly as rrf 60.
    config.fuse_strategy = FusionStrategy{FusionStrategy::Custom{"mine", nullptr}};
    auto custom = fuse_recall_candidates(g, all, config, 10);
    config.fuse_strategy = FusionStrategy::rrf(60);
    EXPECT_EQ(custom, fuse_recall_candidates(g, all, config, 10));
    // Note 2 leads because it is in both lists: second in the text list gives 1/(60 + 2), first in
    // the vector list gives 1/(60 + 1).
    EXPECT_EQ(custom.front().fused_score, fixed_reciprocal(62) + fixed_reciprocal(61));

    // keyword_only: the text list as gathered (even when its scores rise).
    const auto rising = gathered_of({{7, 0.1}, {8, 0.9}, {9, 0.5}}, {{{7, 0.9}}});
    config.fuse_strategy = FusionStrategy{FusionStrategy::KeywordOnly{}};
    // Note 7 is also a vector hit, yet its source must stay Text because this strategy ignores the
    // vector side. The limit of 2 cuts the list in gathered order, so note 9 drops out although it
    // outscores note 7.
    EXPECT_EQ(fused_ids(fuse_recall_candidates(rising, all, config, 2)),
              (std::vector<std::pair<int, S>>{{7, S::Text}, {8, S::Text}}));

    // vector_only over two models: each note once with its best score.
    const auto two = gathered_of({{1, 1.0}}, {{{2, 0.3}, {3, 0.9}}, {{2, 0.95}, {4, 0.1}}});
    config.fuse_strategy = FusionStrategy{FusionStrategy::VectorOnly{}};
    auto vo = fuse_recall_candidates(two, all, config, 10);
    EXPECT_EQ(fused_ids(vo), (std::vector<std::pair<int, S>>{{2, S::Vector}, {3, S::Vector}, {4, S::Vector}}));
    // Note 2 scored 0.3 with the first model and 0.95 with the second. The better score is kept as
    // it is, without the scaling that the weighted strategy applies.
    EXPECT_EQ(vo.front().fused_score, fx(0.95));

    // Not hydrated: skipped before positions count; limit 0 and nothing hydrated give nothing.
    std::unordered_set<Uuid> some = {pipeline_id(2), pipeline_id(3)};
    config.fuse_strategy = FusionStrategy::rrf(60);
    auto partial = fuse_recall_candidates(g, some, config, 10);
    ASSERT_EQ(partial.size(), 2U);
    // In the gathered text list note 2 has rank 2, which would give 1/62. Note 1 is not hydrated,
    // so note 2 moves up to position 1 and earns 1/61 from each list.
    EXPECT_EQ(partial[0].fused_score, fixed_reciprocal(61) + fixed_reciprocal(61));  // 2: first in both lists
    EXPECT_TRUE(fuse_recall_candidates(g, all, config, 0).empty());
    EXPECT_TRUE(fuse_recall_candidates(g, {}, config, 10).empty());

    // No model: rrf fuses [empty, text].
    const auto text_only = gathered_of({{1, 1.0}, {2, 0.5}}, {});
    auto only = fuse_recall_candidates(text_only, all, config, 10);
    ASSERT_EQ(only.size(), 2U);
    // The strategy is still rrf 60 from the block above. The empty vector list adds nothing, so
    // positions 1 and 2 of the text list give the whole scores.
    EXPECT_EQ(only[0].fused_score, fixed_reciprocal(61));
    EXPECT_EQ(only[1].fused_score, fixed_reciprocal(62));
}

TEST(RecallRelevance, MinMaxAndScaled) {
    const ScoringConfig defaults;
    const Uuid a = pipeline_id(1);
    const Uuid b = pipeline_id(2);
    // Min-max maps the lowest input to the baseline 0.15 and the highest to the ceiling 0.82. With
    // a single input there is no spread to divide by, and the next single-note case expects the
    // ceiling.
    auto mm = normalize_relevance_minmax({{a, 0.5F}, {b, 1.0F}}, defaults);
    EXPECT_FLOAT_EQ(mm[a], 0.15F);
    EXPECT_FLOAT_EQ(mm[b], 0.82F);
    EXPECT_FLOAT_EQ(normalize_relevance_minmax({{a, 0.3F}}, defaults)[a], 0.82F);
    // The scaled variant looks at each score on its own: 0.3 passes unchanged, 0.9 is held at
    // 0.82, and 0.01 falls on a line towards zero, 0.15 * 0.4 = 0.06.
    EXPECT_FLOAT_EQ(normalize_relevance_scaled({{a, 0.3F}}, defaults)[a], 0.3F);
    EXPECT_FLOAT_EQ(normalize_relevance_scaled({{a, 0.9F}}, defaults)[a], 0.82F);
    EXPECT_FLOAT_EQ(normalize_relevance_scaled({{a, 0.01F}}, defaults)[a], 0.15F * (0.01F / 0.025F));
    // Notes with a score of zero are left out of the map, not given the baseline, so callers must
    // expect ids to be missing.
    EXPECT_TRUE(normalize_relevance_minmax({{a, 0.0F}, {b, 0.0F}}, defaults).empty());
    ScoringConfig floor = defaults;
    floor.min_rrf_relevance = 0.6F;
    // The floor works by removal too: 0.5 lies below 0.6, so the note is dropped rather than
    // raised to the floor.
    EXPECT_TRUE(normalize_relevance_scaled({{a, 0.5F}}, floor).empty());
    ScoringConfig high = defaults;
    // Puts the baseline above the ceiling. The lowest note would land on 0.9, so this pins that
    // the ceiling of 0.82 has the last word.
    high.baseline_relevance = 0.9F;
    auto capped = normalize_relevance_minmax({{a, 0.5F}, {b, 1.0F}}, high);
    EXPECT_FLOAT_EQ(capped[a], 0.82F);
}

TEST(RecallScore, CompositeRerankAndBreakdown) {
    const ScoringConfig defaults;
    const std::int64_t now = 1'000'000'000'000;
    const std::int64_t day = 86'400'000;
    // Ten days at a decay of 0.01 give the exponent -0.1, and the salience of 0.5 gives the factor
    // 1.1. Worked through: 0.7 * 0.82 = 0.574, times 1.0905, times 1.1, is about 0.689.
    ScoringInput input{"episodic", "a note", {}, now - 10 * day, now, 0.5F, 0.01F, 0.82F};
    const float expected = 0.7F * 0.82F * (1 + 0.1F * std::exp(-0.1F)) * (1 + 0.2F * 0.5F);
    EXPECT_NEAR(adjusted_composite_score(input, defaults), 0.689, 0.001);
    EXPECT_FLOAT_EQ(adjusted_composite_score(input, defaults), expected);
    input.decay_factor = 0.5F;  // capped at 0.05
    // With the decay capped at 0.05 the exponent is -0.5 for ten days; uncapped it would be -5 and
    // the time factor would nearly vanish.
    EXPECT_FLOAT_EQ(adjusted_composite_score(input, defaults),
                    0.7F * 0.82F * (1 + 0.1F * std::exp(-0.5F)) * (1 + 0.2F * 0.5F));
    input.created_at_ms = now + day;  // in the future: age 0, and the recent-episodic boost
    input.decay_factor = 0.01F;
    // A future creation time must not turn into a negative age, which would push the exponential
    // above 1. At age 0 it is exactly 1, hence the first factor 1.1; the 0.05 is added after the
    // multiplications.
    EXPECT_FLOAT_EQ(adjusted_composite_score(input, defaults), 0.7F * 0.82F * 1.1F * 1.1F + 0.05F);
    const std::vector<std::string> names = {"ada"};
    ScoringInput boosted{"semantic", "Met ADA today", names, now - 3 * day, now, 1.0F, 0.0F, 0.82F};
    const float boosted_base = 0.7F * 0.82F * (1 + 0.1F * 1.0F) * (1 + 0.2F * 1.0F);
    // The name is stored as "ada" and the text says "ADA", so the match ignores case. The result
    // is 0.574 * 1.1 * 1.2 * 1.3, about 0.985, just below the upper bound.
    EXPECT_FLOAT_EQ(adjusted_composite_score(boosted, defaults), boosted_base * 1.3F);  // entity named
    ScoringConfig doubling = defaults;
    doubling.adjustments.push_back(
        {AdjustmentCondition{AdjustmentCondition::EntityMatch{}}, AdjustmentOp{AdjustmentOp::Multiply{2.0F}}});
    // Doubling the base of 0.758 already gives 1.515, so the score must be cut to exactly 1
    // whether or not the 1.3 applies as well.
    EXPECT_EQ(adjusted_composite_score(boosted, doubling), 1.0F);  // clamped

    const std::map<std::string, double> two = {{"relevance", 1.0}, {"salience", 1.0}};
    // A weighted mean: (0.8 + 0.4) / 2 = 0.6. A weight whose name matches no known signal
    // contributes nothing, and with no other weight the score is 0.
    EXPECT_DOUBLE_EQ(reranker_weighted_score({0.8, 0.4, 0.0, false, false}, two), 0.6);
    EXPECT_DOUBLE_EQ(reranker_weighted_score({0.8, 0.4, 0.0, false, false}, {{"other", 1.0}}), 0.0);
    // The weights 1 and -1 sum to 0, so a plain weighted mean would divide by zero. The expected
    // value is the undivided sum, 0.8 - 1 = -0.2, which also shows that negative scores are let
    // through.
    EXPECT_DOUBLE_EQ(reranker_weighted_score({0.8, 0.4, 0.0, true, false}, {{"relevance", 1.0}, {"text_match", -1.0}}),
                     -0.2);

    RecallConfig config;
    auto objectives = build_recall_objectives(config);
    // Salience enters the total raised to the power 1.5, so 0.5 counts as 0.354: 0.7 + 0.2 * 0.354
    // + 0.1 = 0.871. The breakdown reports the plain 0.5, before the power.
    auto scored = score_candidate(config, objectives, 1.0, 0.5, 0.01, 0.0);
    EXPECT_NEAR(scored.total, 0.7 + 0.2 * std::pow(0.5, 1.5) + 0.1, 1e-12);
    EXPECT_NEAR(scored.total, 0.871, 0.001);
    EXPECT_DOUBLE_EQ(scored.breakdown.temporal, 1.0);
    EXPECT_DOUBLE_EQ(scored.breakdown.salience_decayed, 0.5);
    // After 30 days the temporal part has halved, while salience follows its own exponential with
    // exponent -0.01 * 30 = -0.3.
    auto aged = score_candidate(config, objectives, 0.4, 0.5, 0.01, 30.0);
    EXPECT_DOUBLE_EQ(aged.breakdown.temporal, 0.5);
    EXPECT_DOUBLE_EQ(aged.breakdown.salience_decayed, 0.5 * std::exp(-0.3));
    EXPECT_DOUBLE_EQ(aged.breakdown.relevance, 0.4);
    config.fuse_strategy = FusionStrategy::rrf(60);
    // Under rrf 60 raw scores are tiny, since first place in one list is worth 1/61. Relevance is
    // therefore multiplied by 61: 0.01 becomes 0.61, and 0.02 would become 1.22 and is capped at
    // 1.
    EXPECT_NEAR(score_candidate(config, objectives, 0.01, 0.5, 0.01, 0.0).breakdown.relevance, 0.61, 1e-12);
    EXPECT_DOUBLE_EQ(score_candidate(config, objectives, 0.02, 0.5, 0.01, 0.0).breakdown.relevance, 1.0);
    config.decay_model = DecayModel{DecayModel::Kind::PowerLaw, 30.0};
    // With the power-law model an age equal to its parameter halves the salience, 0.8 to 0.4; the
    // decay factor of 0.01 leaves no trace in the result.
    EXPECT_DOUBLE_EQ(score_candidate(config, objectives, 0.5, 0.8, 0.01, 30.0).breakdown.salience_decayed, 0.4);
    // With each weight at zero a normalising division would give NaN; the total and the
    // contributions must come out as plain 0.
    RecallConfig zero;
    zero.relevance_weight = zero.salience_weight = zero.temporal_weight = 0.0;
    auto none = score_candidate(zero, build_recall_objectives(zero), 1.0, 1.0, 0.0, 0.0);
    EXPECT_EQ(none.total, 0.0);
    EXPECT_EQ(none.breakdown.weighted.relevance_contribution, 0.0);
}

// ---- stages over a database ----

constexpr EmbeddingModel kPrimary = EmbeddingModel::BgeSmallEnV15;
constexpr EmbeddingModel kMultilingual = EmbeddingModel::MultilingualE5Small;

// Opens a runtime with one model whose providers share a single hash table object. The model name
// is kept because both the index key and the query cache are addressed by it.
class RecallStages : public MemoryDispatchTest {
public:
    void SetUp() override {
        MemoryDispatchTest::SetUp();
        table_ = std::make_shared<testing::HashEmbedderTable>();
        RuntimeConfig cfg = config("recall.db");
        cfg.embedding_model = kPrimary;
        // The factory captures its own copy of the shared pointer, so it does not depend on the
        // fixture member when it is called later.
        open_runtime(cfg, [table = table_](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<testing::HashEmbedderProvider>(m, table);
        });
        real_loads_ = true;
        model_ = std::string(model_name(kPrimary));
    }
    std::string note_id(const json& reply) { return reply["note_id"].get<std::string>(); }
    Uuid uuid(const json& reply) { return *parse_uuid(note_id(reply)); }

    std::shared_ptr<testing::HashEmbedderTable> table_;
    std::string model_;
};

TEST_F(RecallStages, TextGatheringModesAndTheGatherLimit) {
    const Uuid a = uuid(remember({{"content", "apple orchard harvest"}}));
    const Uuid b = uuid(remember({{"content", "banana harvest"}}));
    RecallFtsGatherConfig baseline;
    auto hits = text_candidates(*rt_, "local", "harvest apple", baseline, 10, false, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2U);
    // Both notes contain "harvest" but just one contains "apple", so the note matching two terms
    // must come first. The query "?!" yields no terms and gives an empty list, not an error.
    EXPECT_EQ((*hits)[0].subject_id, a);
    EXPECT_TRUE(text_candidates(*rt_, "local", "?!", baseline, 10, false, std::nullopt)->empty());

    RecallFtsGatherConfig on;
    on.enabled = true;
    for (FtsGatherMode mode : {FtsGatherMode::Ranked, FtsGatherMode::Unranked, FtsGatherMode::RankWithinCap}) {
        on.gather_mode = mode;
        auto found = text_candidates(*rt_, "local", "banana", on, 10, false, std::nullopt);
        ASSERT_TRUE(found) << found.error().to_string();
        ASSERT_EQ(found->size(), 1U);
        EXPECT_EQ((*found)[0].subject_id, b);
    }
    // term_k 1 with "original": only the first term searches.
    on.gather_mode = FtsGatherMode::Ranked;
    on.term_k = 1;
    auto first = text_candidates(*rt_, "local", "banana apple", on, 10, false, std::nullopt);
    ASSERT_EQ(first->size(), 1U);
    EXPECT_EQ((*first)[0].subject_id, b);
    on.selection_rule = FtsSelectionRule::LowestDf;  // apple and banana are equally rare: query order
    // "harvest" occurs in both notes and "apple" in one. With room for a single term the rarer
    // "apple" is searched, although "harvest" comes first in the query.
    EXPECT_EQ((*text_candidates(*rt_, "local", "harvest apple", on, 10, false, std::nullopt))[0].subject_id, a);
    on.term_k = 0;
    EXPECT_TRUE(text_candidates(*rt_, "local", "banana", on, 10, false, std::nullopt)->empty());

    on.term_k = 10;
    on.gather_mode = FtsGatherMode::RankWithinCap;
    on.gather_limit = 39;
    EXPECT_EQ(text_candidates(*rt_, "local", "banana", on, 40, false, std::nullopt).error().to_string(),
              "invalid input: fts_gather config error: invalid input: fts_gather.gather_limit (39) must be >= "
              "candidate_limit (40)");
    // The bound is inclusive: a gather limit equal to the candidate limit is accepted, one below
    // it is refused.
    on.gather_limit = 40;
    EXPECT_TRUE(text_candidates(*rt_, "local", "banana", on, 40, false, std::nullopt));
    on.gather_mode = FtsGatherMode::Ranked;
    on.gather_limit = 1;  // ignored when ranked
    EXPECT_TRUE(text_candidates(*rt_, "local", "banana", on, 40, false, std::nullopt));
}

TEST_F(RecallStages, VectorSideRoutesScoresAndCache) {
    const json r = remember({{"content", "river stones in spring"}});
    remember({{"content", "mountain snow"}});
    // Without this wait the first search could run before the index is ready and take the exact
    // route, which would break the expectation below.
    pack_->wait_for_background_work();
    ScoringConfig scoring;

    // Loaded index: the ANN route; the note's own text scores 1.
    auto ann =
        vector_candidates(*pack_, pack_->runtime(), "local", "river stones in spring", scoring, std::nullopt, 5, false);
    ASSERT_TRUE(ann) << ann.error().to_string();
    ASSERT_EQ(ann->per_model.size(), 1U);
    EXPECT_FALSE(ann->exact_route);
    const VectorCandidate top = ann->per_model[0].candidates.at(0);
    EXPECT_EQ(format_uuid(top.id), note_id(r));
    EXPECT_NEAR(static_cast<double>(top.score) / kFixedOne, 1.0, 1e-6);
    EXPECT_EQ(top.rank, 1U);

    // A failing index search: one warning, eviction, the exact route on the same scale.
    const AnnKey key = ann_key("local", model_);
    // Installs an index of two-dimensional vectors under the real key. The query vector has 384
    // dimensions, so searching this index has to fail and triggers the fallback.
    auto tiny = build_ann_index({1, 0, 0, 1}, 2, {pipeline_id(1), pipeline_id(2)});
    ASSERT_TRUE(pack_->ann()->install_if_current(key, std::make_shared<const LoadedAnn>(std::move(*tiny)),
                                                 pack_->ann()->generation(key)));
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto exact =
        vector_candidates(*pack_, pack_->runtime(), "local", "river stones in spring", scoring, std::nullopt, 5, false);
    // The sink refers to the local vector of lines, so it is removed before the first ASSERT that
    // could leave the test; a later log line would otherwise write to a dead object.
    set_log_sink({});
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_TRUE(exact->exact_route);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("WARN vantu_pack_memory::handlers::common: memory ANN search failed; falling back to "
                            "exact sqlite-vec"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(pack_->ann()->has_index(key));
    ASSERT_EQ(exact->per_model[0].candidates.size(), ann->per_model[0].candidates.size());
    // Both routes must agree on ids and order, and on scores within 0.0001. Callers may then fuse
    // results without asking which route produced them.
    for (std::size_t i = 0; i < exact->per_model[0].candidates.size(); ++i) {
        EXPECT_EQ(exact->per_model[0].candidates[i].id, ann->per_model[0].candidates[i].id);
        EXPECT_NEAR(static_cast<double>(exact->per_model[0].candidates[i].score),
                    static_cast<double>(ann->per_model[0].candidates[i].score), 1e-4 * kFixedOne);
    }

    // The next recall loads the index again (from its snapshot).
    auto again = vector_candidates(*pack_, pack_->runtime(), "local", "mountain snow", scoring, std::nullopt, 5, false);
    EXPECT_FALSE(again->exact_route);
    EXPECT_TRUE(pack_->ann()->has_index(key));

    // The query cache is shared across namespaces: a planted vector is used.
    std::vector<float> planted(384, 0.0F);
    planted[7] = 1.0F;
    pack_->query_embeddings().put(model_, "planted query", planted);
    // A vector with a single 1 at position 7 is easy to recognise. Getting it back unchanged shows
    // that the cache answered and the text was not embedded again.
    EXPECT_EQ(*embed_query_cached(*rt_, pack_->query_embeddings(), model_, "planted query"), planted);
    auto other =
        vector_candidates(*pack_, pack_->runtime(), "team:a", "planted query", scoring, std::nullopt, 5, false);
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_TRUE(other->per_model[0].candidates.empty());  // no notes there
    // The search in the other namespace must have read the entry, not replaced it with a freshly
    // computed vector.
    EXPECT_EQ(*pack_->query_embeddings().get(model_, "planted query"), planted);

    // An explicit model that no engine serves fails the vector side.
    EXPECT_EQ(vector_candidates(*pack_, pack_->runtime(), "local", "x", scoring, std::string("no-such-model"), 5, false)
                  .error()
                  .to_string()
                  .rfind("unknown embedding model", 0),
              0U);
}

TEST_F(RecallStages, WhileABuildRunsTheExactRouteIsUsed) {
    remember({{"content", "quiet lake"}});
    pack_->wait_for_background_work();
    const AnnKey key = ann_key("local", model_);
    // The order matters: the stored note has already led to an index, so it is evicted first, and
    // only then is a build requested. From here on the key counts as pending and nothing is
    // installed.
    pack_->ann()->evict(key);
    ASSERT_TRUE(pack_->ann()->request_warm(key));  // a build of the key is pending
    auto found =
        vector_candidates(*pack_, pack_->runtime(), "local", "quiet lake", ScoringConfig{}, std::nullopt, 5, false);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->exact_route);
    EXPECT_FALSE(pack_->ann()->has_index(key));
    // The exact route still finds the note, so a pending build costs speed but no results.
    EXPECT_EQ(found->per_model[0].candidates.size(), 1U);
}

TEST_F(RecallStages, HydrationKeepsLiveMemoryNotesOnce) {
    const Uuid live = uuid(remember({{"content", "keep me"}}));
    const Uuid gone = uuid(remember({{"content", "delete me"}}));
    const Uuid expired = uuid(remember({{"content", "expired but kept"}}));
    auto store = rt_->note_store("local");
    ASSERT_TRUE(store);
    ASSERT_TRUE(sql()->execute(SqlStatement{"UPDATE notes SET deleted_at = 1, status = 'deleted' WHERE id = ?1",
                                            {SqlValue::text(format_uuid(gone))},
                                            std::nullopt}));
    // The timestamp 1 lies far in the past, so the note has expired, yet it must survive
    // hydration. Deletion drops a note here; expiry does not.
    ASSERT_TRUE(sql()->execute(SqlStatement{
        "UPDATE notes SET expires_at = 1 WHERE id = ?1", {SqlValue::text(format_uuid(expired))}, std::nullopt}));
    const Uuid other_kind = note("00000000-0000-4000-8000-00000000abcd");

    GatheredCandidates g;
    g.text_hits.push_back({live, 1, 1, {}, {}});
    g.text_hits.push_back({other_kind, 1, 2, {}, {}});
    g.vector.per_model.push_back({"a", {{live, 1, 1}, {gone, 1, 2}}});
    g.vector.per_model.push_back({"b", {{expired, 1, 1}, {live, 1, 2}}});
    // Text hits come first, then the models in turn, and each id keeps its first position. The
    // live note occurs three times and is listed once.
    EXPECT_EQ(candidate_ids_in_order(g), (std::vector<Uuid>{live, other_kind, gone, expired}));
    auto hydrated = hydrate_candidates(*rt_, "local", g);
    ASSERT_TRUE(hydrated) << hydrated.error().to_string();
    // The deleted note and the note of another kind are gathered but not hydrated. Fusion later
    // skips ids that are absent from this set.
    EXPECT_EQ(hydrated->hydrated_ids, (std::unordered_set<Uuid>{live, expired}));
    EXPECT_EQ(hydrated->notes_by_id.size(), 2U);
    EXPECT_EQ(hydrated->notes_by_id.at(live).content, "keep me");

    auto empty = hydrate_candidates(*rt_, "local", GatheredCandidates{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hydrated_ids.empty());
}

TEST_F(RecallStages, GatherRunsBothSidesAndReportsTheFailingOne) {
    remember({{"content", "golden wheat field"}});
    pack_->wait_for_background_work();
    // One call must fill both sides: "wheat" is found by the text search, and the single stored
    // note is also the nearest vector.
    auto g = gather_candidates(*pack_, pack_->runtime(), "local", "wheat", ScoringConfig{}, RecallFtsGatherConfig{},
                               std::nullopt, 10, false, std::nullopt);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(g->namespace_, "local");
    EXPECT_EQ(g->text_hits.size(), 1U);
    ASSERT_EQ(g->vector.per_model.size(), 1U);
    EXPECT_EQ(g->vector.per_model[0].candidates.size(), 1U);

    auto bad_model = gather_candidates(*pack_, pack_->runtime(), "local", "wheat", ScoringConfig{},
                                       RecallFtsGatherConfig{}, std::string("no-such-model"), 10, false, std::nullopt);
    ASSERT_FALSE(bad_model);
    EXPECT_EQ(bad_model.error().to_string().rfind("unknown embedding model", 0), 0U);

    RecallFtsGatherConfig capped;
    capped.enabled = true;
    capped.gather_mode = FtsGatherMode::Unranked;
    // A gather limit of 1 against a candidate limit of 10 is refused in this mode, which makes the
    // text side fail while the vector side could succeed. The whole call must then fail with the
    // text error.
    capped.gather_limit = 1;
    auto bad_text = gather_candidates(*pack_, pack_->runtime(), "local", "wheat", ScoringConfig{}, capped, std::nullopt,
                                      10, false, std::nullopt);
    ASSERT_FALSE(bad_text);
    EXPECT_NE(bad_text.error().to_string().find("fts_gather config error"), std::string::npos);
}

// Registers two models, so model selection has a real choice to make.
class RecallModels : public MemoryDispatchTest {
public:
    void SetUp() override {
        MemoryDispatchTest::SetUp();
        RuntimeConfig cfg = config("models.db");
        cfg.embedding_model = kPrimary;
        cfg.additional_embedding_models = {kMultilingual};
        open_runtime(cfg, [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<testing::HashEmbedderProvider>(m);
        });
    }
};

TEST_F(RecallModels, SelectionExplicitRegistryAndCjkPick) {
    const std::string primary(model_name(kPrimary));
    const std::string multi(model_name(kMultilingual));
    // Starts as true so that the next call has to write false; a function that left the flag alone
    // would be caught. An explicit model wins even though the query is marked as CJK.
    bool routed = true;
    EXPECT_EQ(recall_models(*rt_, ScoringConfig{}, std::string("given"), true, routed),
              std::vector<std::string>{"given"});
    EXPECT_FALSE(routed);
    auto all = recall_models(*rt_, ScoringConfig{}, std::nullopt, false, routed);
    // Sorted because the order of the registered models is not what is being checked.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{primary, multi}));
    EXPECT_EQ(recall_models(*rt_, ScoringConfig{}, std::nullopt, true, routed), std::vector<std::string>{multi});
    EXPECT_TRUE(routed);
    ScoringConfig named;
    named.cjk_model = primary;
    // A configured CJK model replaces the automatic pick, even when it is the primary one.
    EXPECT_EQ(recall_models(*rt_, named, std::nullopt, true, routed), std::vector<std::string>{primary});

    // Two models: one list each, in model order.
    remember({{"content", "東京 tower"}});
    pack_->wait_for_background_work();
    auto both = vector_candidates(*pack_, pack_->runtime(), "local", "tower", ScoringConfig{}, std::nullopt, 5, false);
    ASSERT_TRUE(both) << both.error().to_string();
    EXPECT_EQ(both->per_model.size(), 2U);
    EXPECT_FALSE(both->cjk_routed);
    auto cjk = vector_candidates(*pack_, pack_->runtime(), "local", "東京", ScoringConfig{}, std::nullopt, 5, true);
    ASSERT_TRUE(cjk);
    EXPECT_TRUE(cjk->cjk_routed);
    ASSERT_EQ(cjk->per_model.size(), 1U);
    EXPECT_EQ(cjk->per_model[0].model, multi);
}

}  // namespace
}  // namespace vantu::memory

namespace vantu::memory {
namespace {

// A provider whose service cannot be built.
class BrokenProvider final : public EmbedderProvider {
public:
    explicit BrokenProvider(EmbeddingModel model) : model_(model) {}
    std::string name() const override { return std::string(model_name(model_)); }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    // Fails at build time only. Name and dimensions answer normally, so the runtime can register
    // the model and the error shows up when the engine is first needed.
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        return std::unexpected(RuntimeError::internal("no engine"));
    }

private:
    EmbeddingModel model_;
};

// Pairs a working primary model with an additional one that cannot be built.
class RecallBrokenModel : public MemoryDispatchTest {
public:
    void SetUp() override {
        MemoryDispatchTest::SetUp();
        RuntimeConfig cfg = config("broken.db");
        cfg.embedding_model = kPrimary;
        cfg.additional_embedding_models = {kMultilingual};
        open_runtime(cfg, [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            if (m == kMultilingual) return std::make_shared<BrokenProvider>(m);
            return std::make_shared<testing::HashEmbedderProvider>(m);
        });
    }
};

TEST_F(RecallBrokenModel, OneFailingModelKeepsTheOthersVectorCached) {
    auto found =
        vector_candidates(*pack_, pack_->runtime(), "local", "cached query", ScoringConfig{}, std::nullopt, 5, false);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().to_string().find("no engine"), std::string::npos) << found.error().to_string();
    // The call as a whole fails, but the vector that the healthy model computed stays cached, so a
    // retry need not embed the query again. The broken model must leave no entry behind.
    EXPECT_TRUE(pack_->query_embeddings().get(std::string(model_name(kPrimary)), "cached query"));
    EXPECT_FALSE(pack_->query_embeddings().get(std::string(model_name(kMultilingual)), "cached query"));
}

}  // namespace
}  // namespace vantu::memory
