#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>

#include "vantu/inference/error.hpp"
#include "vantu/inference/tokenizer.hpp"

// Builds the tokenizer of a model directory from whichever tokenizer files
// it holds, with the maximum sequence length from its configuration files.
namespace vantu {

// tokenizer.json (by its model type), else vocab.json + merges.txt,
// vocab.txt + merges.txt, vocab.txt, tokenizer.model, in that order.
std::expected<std::shared_ptr<Tokenizer>, InferenceError> load_tokenizer(const std::filesystem::path& dir);

// The first usable length key of tokenizer_config.json, else of
// config.json, at most 2048; 512 when neither has one. Never fails.
std::size_t read_max_seq_len(const std::filesystem::path& dir);

}  // namespace vantu
