/*
 * Checks how a fusion strategy is validated, read from JSON and written back. Validation and
 * reading return either a value or an error, so the tests look at which side is filled before they
 * use it. Reading applies the validation rules as well as checking the JSON shape, which is why
 * some read failures carry the same texts as validation errors. One test also calls fuse, because
 * a custom strategy can pass validation and still be refused there.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantu/fusion/fuse.hpp"
#include "vantu/fusion/strategy.hpp"

namespace vantu {
namespace {

using Kind = FusionStrategyError::Kind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// FusionStrategy::rrf returns a strategy without checking it, so rrf(0) can be built here and is
// refused only by validate.
TEST(FusionStrategy, ValidationRefusesOnlyTheFourFaults) {
    struct Case {
        FusionStrategy strategy;
        std::optional<Kind> error;
    };
    // The first bad weight decides the error: NaN then infinity gives WeightNaN, the reverse gives
    // WeightInfinite. Negative and zero weights pass, as does an empty list. A custom name is
    // refused only at length zero, so a single space passes.
    const Case cases[] = {
        {FusionStrategy::rrf(0), Kind::RrfKZero},
        {FusionStrategy::rrf(1), std::nullopt},
        {FusionStrategy::rrf(UINT64_MAX), std::nullopt},
        {{FusionStrategy::Weighted{{kNaN, kInf}}}, Kind::WeightNaN},
        {{FusionStrategy::Weighted{{kInf, kNaN}}}, Kind::WeightInfinite},
        {{FusionStrategy::Weighted{{0.3, -kInf}}}, Kind::WeightInfinite},
        {{FusionStrategy::Weighted{{-1.0, 0.0}}}, std::nullopt},
        {{FusionStrategy::Weighted{}}, std::nullopt},
        {{FusionStrategy::Custom{"", nullptr}}, Kind::CustomNameEmpty},
        {{FusionStrategy::Custom{" ", nullptr}}, std::nullopt},
        {{FusionStrategy::Union{}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto valid = FusionStrategy::validate(c.strategy);
        if (c.error) {
            ASSERT_FALSE(valid.has_value());
            EXPECT_EQ(valid.error().kind, *c.error);
        } else {
            // A valid strategy must come back unchanged, with no weight clamped or normalised on
            // the way.
            ASSERT_TRUE(valid.has_value());
            EXPECT_EQ(*valid, c.strategy);
        }
    }
    // Unlike rrf, the weighted factory validates its input itself, so it returns an expected value
    // rather than a plain strategy.
    auto weighted = FusionStrategy::weighted({kNaN});
    ASSERT_FALSE(weighted.has_value());
    EXPECT_EQ(weighted.error().kind, Kind::WeightNaN);
    EXPECT_TRUE(FusionStrategy::weighted({}).has_value());
}

TEST(FusionStrategy, ErrorTexts) {
    EXPECT_EQ(FusionStrategyError{Kind::RrfKZero}.to_string(), "Rrf k must be >= 1");
    EXPECT_EQ(FusionStrategyError{Kind::WeightNaN}.to_string(), "Weighted weights must not contain NaN");
    EXPECT_EQ(FusionStrategyError{Kind::WeightInfinite}.to_string(), "Weighted weights must not contain infinity");
    EXPECT_EQ(FusionStrategyError{Kind::CustomNameEmpty}.to_string(), "Custom strategy name must not be empty");
}

// A one-space name passes validation, so the refusal has to come from fuse, and it comes even when
// both hit lists are empty.
TEST(FusionStrategy, BlankCustomNameFailsAtFusion) {
    auto fused = fuse({}, {}, FusionStrategy{FusionStrategy::Custom{" ", {{"a", 1}}}}, 10);
    ASSERT_FALSE(fused.has_value());
    EXPECT_EQ(fused.error().to_string(), "custom strategy ' ' requires runtime FusionRegistry dispatch");
}

// Strategies without fields are bare strings; those with fields are objects whose single key is
// the strategy name.
TEST(FusionStrategy, ReadsNamesInBothSpellings) {
    const std::pair<const char*, FusionStrategy> cases[] = {
        {R"("union")", {FusionStrategy::Union{}}},
        {R"("Union")", {FusionStrategy::Union{}}},
        {R"("vector_only")", {FusionStrategy::VectorOnly{}}},
        {R"("VectorOnly")", {FusionStrategy::VectorOnly{}}},
        {R"("KeywordOnly")", {FusionStrategy::KeywordOnly{}}},
        {R"({"rrf": {"k": 60}})", FusionStrategy::rrf(60)},
        {R"({"Rrf": {"k": 1}})", FusionStrategy::rrf(1)},
        {R"({"weighted": {"weights": [0.7, 0.3]}})", {FusionStrategy::Weighted{{0.7, 0.3}}}},
        {R"({"custom": {"name": "mine", "params": {"x": [1]}}})", {FusionStrategy::Custom{"mine", {{"x", {1}}}}}},
    };
    for (const auto& [text, expected] : cases) {
        auto read = read_fusion_strategy(nlohmann::json::parse(text));
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(*read, expected) << text;
        // The library's own conversion must agree with read_fusion_strategy for the same text.
        EXPECT_EQ(nlohmann::json::parse(text).get<FusionStrategy>(), expected);
    }
}

// The helper turns success into "<ok>", so a bad input that is accepted shows up as a failed
// comparison.
TEST(FusionStrategy, ReadFailures) {
    auto message = [](const char* text) {
        auto read = read_fusion_strategy(nlohmann::json::parse(text));
        return read ? std::string("<ok>") : read.error();
    };
    // The shape is right here, so the message comes from the value rules.
    EXPECT_EQ(message(R"({"rrf": {"k": 0}})"), "Rrf k must be >= 1");
    EXPECT_EQ(message(R"({"custom": {"name": "", "params": null}})"), "Custom strategy name must not be empty");
    EXPECT_NE(message("3").find("string or map"), std::string::npos);
    EXPECT_NE(message("[\"union\"]").find("string or map"), std::string::npos);
    // An object with two keys is refused with the same message as a number or an array, even
    // though both names are known.
    EXPECT_NE(message(R"({"union": null, "rrf": {"k": 1}})").find("string or map"), std::string::npos);
    // A strategy with fields can't be given as a bare name, and its fields are required: custom
    // without params fails too.
    for (const char* bad : {R"("rrf")", R"("fast")", R"({"rrf": {}})", R"({"custom": {"name": "x"}})",
                            R"({"rrf": {"k": -1}})", R"({"weighted": {"weights": "a"}})"}) {
        EXPECT_NE(message(bad), "<ok>") << bad;
    }
    // get has no error side to return, so a refused value has to surface as an exception.
    EXPECT_THROW((void)nlohmann::json::parse(R"({"rrf": {"k": 0}})").get<FusionStrategy>(), std::exception);
}

TEST(FusionStrategy, WritesItsJsonForm) {
    // JSON has no infinity, so the weight is dumped as null. Writing does not validate: this
    // strategy is one that validate refuses.
    EXPECT_EQ(nlohmann::json(FusionStrategy{FusionStrategy::Weighted{{0.5, kInf}}}).dump(),
              R"({"weighted":{"weights":[0.5,null]}})");
    EXPECT_EQ(nlohmann::json(FusionStrategy::rrf(60)).dump(), R"({"rrf":{"k":60}})");
    EXPECT_EQ(nlohmann::json(FusionStrategy{FusionStrategy::KeywordOnly{}}).dump(), R"("keyword_only")");
    EXPECT_EQ(nlohmann::json(FusionStrategy{FusionStrategy::Custom{"c", {1, 2}}}).dump(),
              R"({"custom":{"name":"c","params":[1,2]}})");
    // Reading back what was written must give an equal strategy; 0.25 and 0.75 are exact in
    // binary.
    for (const FusionStrategy& s : {FusionStrategy::rrf(7), FusionStrategy{FusionStrategy::Union{}},
                                    FusionStrategy{FusionStrategy::Weighted{{0.25, 0.75}}}}) {
        EXPECT_EQ(read_fusion_strategy(nlohmann::json(s)), s);
    }
}

}  // namespace
}  // namespace vantu
