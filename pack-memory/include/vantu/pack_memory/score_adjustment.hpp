// Score adjustments: ordered rules that raise, lower or scale a memory's
// ranking score when the memory's facts meet a condition.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantu::memory {

// What the conditions test of one memory being ranked.
struct MemoryFacts {
    std::string_view memory_type;               // "episodic" when the memory has none
    std::string_view content;                   // as stored; lower-cased when names are compared
    std::span<const std::string> entity_names;  // the request's names, already lower-cased
    float age_days = 0.0F;                      // never negative
    float salience = 0.5F;
};

struct AdjustmentCondition {
    struct MemoryType {
        std::string kind;  // compared byte for byte
        bool operator==(const MemoryType&) const = default;
    };
    struct AgeRange {
        std::optional<float> min_days;
        std::optional<float> max_days;
        bool operator==(const AgeRange&) const = default;
    };
    struct SalienceRange {
        std::optional<float> min;
        std::optional<float> max;
        bool operator==(const SalienceRange&) const = default;
    };
    struct EntityMatch {
        bool operator==(const EntityMatch&) const = default;
    };
    struct EntityMiss {
        bool operator==(const EntityMiss&) const = default;
    };
    struct All {
        std::vector<AdjustmentCondition> conditions;  // empty: always holds
        bool operator==(const All&) const;
    };

    // Alternatives in the order of their positional tags 0..5.
    using Variant = std::variant<MemoryType, AgeRange, SalienceRange, EntityMatch, EntityMiss, All>;
    Variant value;

    // Both range bounds are inclusive; entity conditions are false without names.
    bool matches(const MemoryFacts& facts) const;

    bool operator==(const AdjustmentCondition&) const = default;
};

struct AdjustmentOp {
    struct Add {
        float value = 0.0F;
        bool operator==(const Add&) const = default;
    };
    struct Subtract {
        float value = 0.0F;
        bool operator==(const Subtract&) const = default;
    };
    struct Multiply {
        float factor = 1.0F;
        bool operator==(const Multiply&) const = default;
    };

    using Variant = std::variant<Add, Subtract, Multiply>;
    Variant value;

    float apply(float score) const;

    bool operator==(const AdjustmentOp&) const = default;
};

struct ScoreAdjustment {
    AdjustmentCondition condition;
    AdjustmentOp operation;

    bool operator==(const ScoreAdjustment&) const = default;
};

// The list used when a scoring configuration gives none: a small boost for
// recent episodic memories, a small cut for old, very salient semantic ones,
// and a boost for memories that mention a requested entity.
std::vector<ScoreAdjustment> default_score_adjustments();

// Readers from parsed JSON; the failure is the reader's message.
std::expected<std::vector<ScoreAdjustment>, std::string> deserialize_score_adjustments(const nlohmann::json& value);
std::expected<AdjustmentCondition, std::string> deserialize_adjustment_condition(const nlohmann::json& value);
std::expected<AdjustmentOp, std::string> deserialize_adjustment_op(const nlohmann::json& value);

// Applies every matching rule in order to `base` without clamping between
// rules, then clamps the result to [0, 1].
float apply_score_adjustments(float base, std::span<const ScoreAdjustment> adjustments, const MemoryFacts& facts);

}  // namespace vantu::memory
