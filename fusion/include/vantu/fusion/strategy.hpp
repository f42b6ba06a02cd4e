#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantu {

// Why a fusion strategy is not valid.
struct FusionStrategyError {
    enum class Kind { RrfKZero, WeightNaN, WeightInfinite, CustomNameEmpty };

    Kind kind = Kind::RrfKZero;

    std::string to_string() const;

    bool operator==(const FusionStrategyError&) const = default;
};

// How a list of full-text hits and a list of vector hits are combined.
struct FusionStrategy {
    struct Rrf {
        std::uint64_t k = 60;
        bool operator==(const Rrf&) const = default;
    };
    struct Weighted {
        std::vector<double> weights;  // first: text list, second: vector list
        bool operator==(const Weighted&) const = default;
    };
    struct Union {
        bool operator==(const Union&) const = default;
    };
    struct VectorOnly {
        bool operator==(const VectorOnly&) const = default;
    };
    struct KeywordOnly {
        bool operator==(const KeywordOnly&) const = default;
    };
    struct Custom {
        std::string name;
        nlohmann::json params;
        bool operator==(const Custom&) const = default;
    };

    using Variant = std::variant<Rrf, Weighted, Union, VectorOnly, KeywordOnly, Custom>;
    Variant value = Rrf{};

    static FusionStrategy rrf(std::uint64_t k) { return {Rrf{k}}; }
    // The weights unchanged, or the first NaN/infinite weight's error.
    static std::expected<FusionStrategy, FusionStrategyError> weighted(std::vector<double> weights);
    // The strategy unchanged when valid.
    static std::expected<FusionStrategy, FusionStrategyError> validate(FusionStrategy strategy);

    bool operator==(const FusionStrategy&) const = default;
};

// JSON form: "union", "vector_only", "keyword_only" as bare strings;
// {"rrf": {"k": 60}}, {"weighted": {"weights": [...]}} and
// {"custom": {"name": ..., "params": ...}} as single-key objects. Reading also
// takes the capitalised variant names and validates what it read; a failure
// is thrown as the JSON library's error with the reason as its message.
void to_json(nlohmann::json& j, const FusionStrategy& strategy);
void from_json(const nlohmann::json& j, FusionStrategy& strategy);

// Reads a strategy from JSON without throwing; the error is the reason text.
std::expected<FusionStrategy, std::string> read_fusion_strategy(const nlohmann::json& j);

}  // namespace vantu
