#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vantu/fusion/fuse.hpp"

namespace vantu {
namespace {

Uuid id(std::uint8_t n) {
    Uuid u;
    u.bytes[15] = n;
    return u;
}

TextHit text(std::uint8_t n, double score, std::optional<std::string> title = std::nullopt,
             std::optional<std::string> snippet = std::nullopt) {
    return TextHit{id(n), to_fixed(score), 0, std::move(title), std::move(snippet)};
}

VectorHit vec(std::uint8_t n, double score) { return VectorHit{id(n), to_fixed(score), 0}; }

struct Expected {
    std::uint8_t n;
    std::int64_t score;
    HitSource source;
};

void expect_hits(const std::vector<FusedHit>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, id(want[i].n)) << "at " << i;
        EXPECT_EQ(got[i].score, want[i].score) << "at " << i;
        EXPECT_EQ(got[i].source, want[i].source) << "at " << i;
    }
}

std::vector<FusedHit> run(std::vector<TextHit> t, std::vector<VectorHit> v, FusionStrategy s, std::size_t limit = 100) {
    auto fused = fuse(std::move(t), std::move(v), s, limit);
    EXPECT_TRUE(fused.has_value());
    return fused.value_or(std::vector<FusedHit>{});
}

FusionStrategy weighted(std::vector<double> w) { return FusionStrategy{FusionStrategy::Weighted{std::move(w)}}; }

TEST(FixedPoint, ConversionRoundsAndSaturates) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_fixed(1.0), 4294967296);
    EXPECT_EQ(to_fixed(std::nan("")), 0);
    EXPECT_EQ(to_fixed(0.5 / 4294967296.0), 1);  // half away from zero
    EXPECT_EQ(to_fixed(-0.5 / 4294967296.0), -1);
    EXPECT_EQ(to_fixed(kInf), INT64_MAX);
    EXPECT_EQ(to_fixed(-kInf), -INT64_MAX);
    EXPECT_EQ(to_fixed(3e9), INT64_MAX);
    EXPECT_EQ(fixed_add(INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(fixed_add(-INT64_MAX, -1), -INT64_MAX);
    EXPECT_EQ(fixed_reciprocal(61), 70409300);  // 2^32 / 61 = 70409299.93
    EXPECT_EQ(fixed_reciprocal(1), 4294967296);
    EXPECT_EQ(fixed_reciprocal(std::uint64_t{1} << 33), 1);  // exactly one half rounds up
    EXPECT_EQ(fixed_reciprocal(0), 0);
}

TEST(Fuse, ReciprocalRankScoresAndOrder) {
    const std::int64_t r61 = fixed_reciprocal(61), r62 = fixed_reciprocal(62), r63 = fixed_reciprocal(63);
    // id 1 first in text and third in vector; id 2 listed twice in text keeps only its first position,
    // and id 3 after the duplicate is still scored at its own position (third).
    auto hits = fuse_rrf({text(1, 1.0, "one"), text(2, 0.8), text(2, 0.7), text(3, 0.05)},
                         {vec(4, 0.9), vec(5, 0.8), vec(1, 0.7)}, 60, 100);
    expect_hits(hits, {{1, r61 + r63, HitSource::Both},
                       {4, r61, HitSource::Vector},
                       {2, r62, HitSource::Text},
                       {5, r62, HitSource::Vector},
                       {3, fixed_reciprocal(64), HitSource::Text}});
    EXPECT_EQ(hits[0].title, "one");
    EXPECT_NEAR(static_cast<double>(hits[0].score) / 4294967296.0, 0.0323, 1e-4);

    // k = 0 scores like k = 1; equal totals come out by identifier.
    expect_hits(run({text(9, 1.0)}, {vec(3, 1.0)}, FusionStrategy::rrf(0)),
                {{3, fixed_reciprocal(2), HitSource::Vector}, {9, fixed_reciprocal(2), HitSource::Text}});
    // A denominator that overflows contributes nothing.
    expect_hits(run({text(1, 1.0), text(2, 1.0)}, {}, FusionStrategy::rrf(UINT64_MAX - 1)),
                {{1, 0, HitSource::Text}, {2, 0, HitSource::Text}});
}

TEST(Fuse, EmptyListsLimitsAndCustom) {
    for (const FusionStrategy& s :
         {FusionStrategy::rrf(60), weighted({}), FusionStrategy{FusionStrategy::Union{}},
          FusionStrategy{FusionStrategy::VectorOnly{}}, FusionStrategy{FusionStrategy::KeywordOnly{}}}) {
        EXPECT_TRUE(run({}, {}, s).empty());
        EXPECT_TRUE(run({text(1, 1.0)}, {vec(2, 1.0)}, s, 0).empty());
    }
    auto custom = fuse({text(1, 1.0)}, {}, FusionStrategy{FusionStrategy::Custom{"mine", nullptr}}, 0);
    ASSERT_FALSE(custom.has_value());
    EXPECT_EQ(custom.error(), FusionError::custom_requires_runtime("mine"));

    auto cut = run({text(1, 1.0), text(2, 0.5), text(3, 0.1)}, {}, FusionStrategy::rrf(60), 2);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].id, id(2));
}

TEST(Fuse, WeightedNormalisesPerListAndSharesWeights) {
    const std::int64_t one = kFixedOne;
    // weights 1 and 0: the vector list is skipped, vector-only ids are absent, shared ids keep Both.
    expect_hits(run({text(1, 0.9), text(2, 0.1)}, {vec(2, 0.9), vec(3, 0.8)}, weighted({1.0, 0.0})),
                {{1, one, HitSource::Text}, {2, 0, HitSource::Both}});
    // The only present list takes weight 1 whatever the weights say.
    expect_hits(run({}, {vec(5, 0.9), vec(6, 0.3)}, weighted({0.2, 0.8})),
                {{5, one, HitSource::Vector}, {6, 0, HitSource::Vector}});
    // A single weight belongs to the text list; the vector list gets 0.
    expect_hits(run({text(1, 0.9)}, {vec(2, 0.9)}, weighted({0.5})), {{1, one, HitSource::Text}});
    // All scores equal normalise to 1; no usable weights split evenly.
    const std::int64_t half = to_fixed(0.5);
    for (const auto& w : {std::vector<double>{}, std::vector<double>{0.0, -1.0}}) {
        expect_hits(run({text(1, 0.4), text(2, 0.4)}, {vec(2, 0.7)}, weighted(w)),
                    {{2, half + half, HitSource::Both}, {1, half, HitSource::Text}});
    }
    // 0.7 and 0.3: the best text hit alone contributes the text weight exactly; a repeated id keeps its best score.
    const std::int64_t w7 = to_fixed(0.7), w3 = to_fixed(0.3);
    expect_hits(
        run({text(1, 1.0), text(2, 0.5), text(3, 0.0), text(3, 1.0)}, {vec(3, 0.2), vec(4, 0.6)}, weighted({0.7, 0.3})),
        {{1, w7, HitSource::Text},
         {3, w7, HitSource::Both},  // its vector score is that list's lowest: 0, still Both
         {2, static_cast<std::int64_t>(static_cast<__int128>(w7) * (one / 2) / one), HitSource::Text},
         {4, w3, HitSource::Vector}});
}

TEST(Fuse, UnionAndSingleSourceStrategies) {
    // Union keeps the best raw score, unnormalised.
    expect_hits(run({text(1, 0.05, "t")}, {vec(1, 0.9), vec(2, 0.3)}, FusionStrategy{FusionStrategy::Union{}}),
                {{1, to_fixed(0.9), HitSource::Both}, {2, to_fixed(0.3), HitSource::Vector}});

    auto vector_only =
        run({text(1, 1.0, "t", "s")}, {vec(1, 0.5), vec(2, 0.6)}, FusionStrategy{FusionStrategy::VectorOnly{}});
    expect_hits(vector_only, {{2, to_fixed(0.6), HitSource::Vector}, {1, to_fixed(0.5), HitSource::Vector}});
    for (const auto& h : vector_only) {
        EXPECT_FALSE(h.title.has_value());
        EXPECT_FALSE(h.snippet.has_value());
    }
    // Payload comes from the first text hit that has it, title and snippet independently.
    auto keyword_only = run({text(1, 1.0, std::nullopt, "s1"), text(1, 0.5, "t2", "s2")}, {vec(1, 0.9)},
                            FusionStrategy{FusionStrategy::KeywordOnly{}});
    expect_hits(keyword_only, {{1, to_fixed(1.0), HitSource::Text}});
    EXPECT_EQ(keyword_only[0].title, "t2");
    EXPECT_EQ(keyword_only[0].snippet, "s1");
}

}  // namespace
}  // namespace vantu
