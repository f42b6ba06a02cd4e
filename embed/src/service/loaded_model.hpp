#pragma once

#include <expected>
#include <string>
#include <variant>

#include "vantu/embed/model.hpp"
#include "vantu/inference/bert.hpp"
#include "vantu/inference/qwen3.hpp"

namespace vantu {

// A model the native service has loaded: a BERT encoder with its pooling
// set, or a Qwen3 model with its output dimension set.
using LoadedModel = std::variant<BertModel, QwenModel>;

// Loads the config's model; a failure is the text the service reports as
// "model initialization failed: {text}", followed by the model folder and
// what to do.
std::expected<LoadedModel, std::string> load_embedding_model(const ModelConfig& config);

// The folder that load_embedding_model reads the config's model files from,
// or a text saying why there is none.
std::string embedding_model_folder(const ModelConfig& config);

}  // namespace vantu
