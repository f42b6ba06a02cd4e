#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/embed/model.hpp"
#include "vantu/gate/gate.hpp"
#include "vantu/runtime/config.hpp"

// The settings the runtime is built from, their defaults from the
// environment, and the application of a configuration file onto them.
namespace vantu {

struct RuntimeConfig {
    std::string default_namespace;
    std::optional<EmbeddingModel> embedding_model;
    std::vector<EmbeddingModel> additional_embedding_models;
    std::vector<std::string> packs;
    std::string backend;
    std::optional<std::filesystem::path> db_path;
    std::shared_ptr<Gate> gate;

    // Built-in defaults, as adjusted by HOME, VANTU_EMBEDDING_MODEL,
    // VANTU_ADDITIONAL_EMBEDDING_MODELS and VANTU_PACKS.
    static RuntimeConfig defaults();

    // The primary and additional models ordered by canonical name, each once.
    std::vector<EmbeddingModel> embedding_models() const;
};

// The engine list that the embedding environment variables describe; no
// engines when neither names a model.
VantuConfig config_from_env();

// Applies a validated configuration onto `base`. A non-empty engine list
// replaces every model of the base.
RuntimeConfig runtime_config_from_vantu_config(VantuConfig config, RuntimeConfig base);

// The packs loaded when neither a pack option nor VANTU_PACKS names any:
// kg, gtd, memory, brain, comm, schedule, knowledge.
const std::vector<std::string>& default_pack_names();

// Splits at commas and Unicode white space, dropping empty pieces.
std::vector<std::string> split_env_list(std::string_view text);

// Reads an engine's model name: the catalogue's names plus the short
// "paraphrase". Absent when the name denotes no model.
std::optional<EmbeddingModel> parse_engine_model(std::string_view name);

}  // namespace vantu
