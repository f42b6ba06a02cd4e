// The arguments of `memory.recall` and of the recall stages that gather
// candidates, and the checks that turn their texts into values: memory type,
// fusion strategy, whether a query has enough content to search for, and
// whether it is mostly CJK text. Everything here is a pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/fusion/strategy.hpp"
#include "vantu/pack_memory/recall_config.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu::memory {

// How the requested tags must match a memory's tags.
enum class TagMode : std::uint8_t { Any, All };

// The fifteen arguments, in declaration order (the order of the array form).
struct RecallParams {
    std::string query;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> memory_type;
    std::optional<double> min_score;
    std::optional<double> min_salience;
    std::optional<RecallConfig> config;
    std::optional<std::uint64_t> top_k;
    std::optional<std::string> fusion_strategy;
    std::optional<float> score_floor;
    std::optional<std::string> embedding_model;
    std::optional<bool> include_breakdown;
    std::optional<std::vector<std::string>> tags;
    TagMode tag_mode = TagMode::Any;
    std::optional<std::vector<std::string>> entity_names;
    std::optional<bool> full_content;
};

// Reads the arguments from an object (keys in ascending byte order, unknown
// keys refused) or from an array of exactly fifteen values. A failure is
// InvalidInput carrying the reader's message.
std::expected<RecallParams, RuntimeError> parse_recall_params(const nlohmann::json& arguments);

// "episodic" or "semantic", byte for byte.
std::expected<void, RuntimeError> validate_memory_type(std::string_view text);

// "rrf" (k 60), "weighted" ([0.3, 0.7]), "union", "vector_only" or
// "keyword_only", byte for byte.
std::expected<FusionStrategy, RuntimeError> parse_fusion_strategy(std::string_view text);

// A query is worth searching when it has a letter besides a lone non-CJK one
// and some word of it has fewer than three letters or enough distinct ones.
bool is_meaningful_query(std::string_view text);

// More than 15% of the characters are CJK.
bool is_cjk_query(std::string_view text);

// A character in one of the seven CJK ranges.
bool is_cjk_char(char32_t c);

nlohmann::json values_to_json_array(std::vector<nlohmann::json> values);

// The floor a recall applies, as a fraction: values in [0, 1] stay, values
// in (1, 100] are percentages; anything else is refused.
std::expected<float, RuntimeError> effective_min_score(double value);

// "min_score must be finite", or the out-of-range text naming the value.
RuntimeError min_score_error(bool out_of_range, double value);

}  // namespace vantu::memory
