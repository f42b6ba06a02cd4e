#pragma once

// What the embedding services add to the model catalogue: checking a
// requested output dimension and putting a model's text prefix in front.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/embed/error.hpp"
#include "vantu/models/embedding_model.hpp"

namespace vantu {

// Only Qwen3 models accept a requested output dimension, from 32 up to their
// native dimension. Failures are `InvalidInput`.
std::expected<void, EmbedError> check_output_dimension(const ModelConfig& config);

// Each text with the prefix in front of it (no separator); copies without one.
std::vector<std::string> apply_text_prefix(std::span<const std::string> texts, std::optional<std::string_view> prefix);

}  // namespace vantu
