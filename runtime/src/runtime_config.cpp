/*
 * Builds the runtime's settings from built-in values, environment variables and a VantuConfig.
 * RuntimeConfig::defaults() gives a base with the environment already applied, and
 * runtime_config_from_vantu_config() lays a VantuConfig over such a base. config_from_env() makes
 * a VantuConfig out of the two embedding variables alone. Lists from the environment are cut up by
 * split_env_list, and engine model names are read by parse_engine_model.
 */
#include "vantu/runtime/runtime_config.hpp"

#include <algorithm>
#include <utility>

#include "config_text.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

constexpr std::string_view kConfigLogTarget = "vantu_runtime::runtime";
constexpr std::string_view kEngineConfigTarget = "vantu_runtime::engine_config";

constexpr const char* kPrimaryModelVar = "VANTU_EMBEDDING_MODEL";
constexpr const char* kAdditionalModelsVar = "VANTU_ADDITIONAL_EMBEDDING_MODELS";

const std::vector<std::string> kDefaultPacks{"kg", "gtd", "memory", "brain", "comm", "schedule", "knowledge"};

std::vector<std::string> env_list(const char* name) {
    auto value = config_detail::env_text(name);
    // An unset variable gives the same empty list as one holding only separators.
    return value ? split_env_list(*value) : std::vector<std::string>{};
}

}  // namespace

const std::vector<std::string>& default_pack_names() { return kDefaultPacks; }

// Splits at commas and Unicode whitespace and drops empty items: "a, b,,c" gives a, b and c.
std::vector<std::string> split_env_list(std::string_view text) {
    std::vector<std::string> items;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        // decode_utf8 moves pos past the character, so the bytes from start to pos are that
        // character, copied unchanged.
        char32_t c = decode_utf8(text, pos);
        if (c == U',' || is_unicode_whitespace(c)) {
            if (!current.empty()) items.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before reuse.
            current.clear();
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    if (!current.empty()) items.push_back(std::move(current));
    return items;
}

// Trims, lowers ASCII letters and turns underscores into dashes before the lookup, so " Paraphrase
// " and "PARAPHRASE" both give the multilingual model.
std::optional<EmbeddingModel> parse_engine_model(std::string_view name) {
    std::string key(trim_unicode_whitespace(name));
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    if (key == "paraphrase") return EmbeddingModel::ParaphraseMultilingualMiniLmL12V2;
    auto model = EmbeddingModel::from_str(key);
    if (!model) return std::nullopt;
    return *model;
}

RuntimeConfig RuntimeConfig::defaults() {
    RuntimeConfig config;
    config.default_namespace = "local";

    if (auto home = config_detail::env_text("HOME"))
        config.db_path = std::filesystem::path(*home) / ".vantu/vantu-graph.db";

    config.embedding_model = EmbeddingModel::AllMiniLmL6V2;
    // This name goes to from_str as it stands, without the spelling rules of parse_engine_model;
    // an unknown one leaves the model set above.
    if (auto name = config_detail::env_text(kPrimaryModelVar))
        if (auto model = EmbeddingModel::from_str(*name)) config.embedding_model = *model;

    if (auto value = config_detail::env_text(kAdditionalModelsVar)) {
        for (const std::string& item : split_env_list(*value)) {
            if (auto model = parse_engine_model(item)) {
                config.additional_embedding_models.push_back(*model);
            } else {
                log_warn(kConfigLogTarget,
                         "VANTU_ADDITIONAL_EMBEDDING_MODELS contains unknown model name; ignored. Valid forms: short "
                         "alias like 'paraphrase' or a fully-qualified key from "
                         "quarvel_embed::EmbeddingModel::from_str.",
                         {{"model", item}});
            }
        }
    } else {
        // Applies only when the variable gives no value. A value such as "," names nothing and
        // leaves the list empty.
        config.additional_embedding_models = {EmbeddingModel::ParaphraseMultilingualMiniLmL12V2};
    }

    config.packs = env_list("VANTU_PACKS");
    if (config.packs.empty()) config.packs = kDefaultPacks;

    config.backend = "main";
    config.gate = std::make_shared<AllowAllGate>();
    return config;
}

std::vector<EmbeddingModel> RuntimeConfig::embedding_models() const {
    std::vector<EmbeddingModel> models;
    if (embedding_model) models.push_back(*embedding_model);
    models.insert(models.end(), additional_embedding_models.begin(), additional_embedding_models.end());
    // std::unique removes only equal neighbours, so the sort must come first. Sorting by name also
    // makes the order independent of the order in the settings.
    std::sort(models.begin(), models.end(),
              [](EmbeddingModel a, EmbeddingModel b) { return model_name(a) < model_name(b); });
    models.erase(std::unique(models.begin(), models.end()), models.end());
    return models;
}

VantuConfig config_from_env() {
    std::optional<std::string> primary = config_detail::env_text(kPrimaryModelVar);
    // A blank name counts as unset, so it does not create an engine without a model name.
    if (primary && trim_unicode_whitespace(*primary).empty()) primary.reset();
    std::vector<std::string> further = env_list(kAdditionalModelsVar);

    VantuConfig config;
    if (!primary && further.empty()) return config;

    log_info(kEngineConfigTarget,
             "using env-var embedding config; consider migrating to .vantu/config.toml in your project root");
    if (primary) config.engines.push_back(EngineConfig{.name = "default", .model = *primary, .is_default = true});
    // Numbering starts at 1: two further models become engine-1 and engine-2.
    for (std::size_t i = 0; i < further.size(); ++i)
        config.engines.push_back(
            EngineConfig{.name = "engine-" + std::to_string(i + 1), .model = std::move(further[i])});
    // front() exists here, since an empty further list without a primary has already returned
    // above.
    if (!primary) config.engines.front().is_default = true;
    return config;
}

RuntimeConfig runtime_config_from_vantu_config(VantuConfig config, RuntimeConfig base) {
    // A missing or empty id keeps the namespace of the base.
    if (const auto& id = config.actor.id; id && !id->empty()) {
        auto ns = Namespace::parse(*id);
        if (!ns)
            fatal_invariant("actor.id " + *id +
                            " passed validation but Namespace::parse failed: " + ns.error().to_string() +
                            "; this is a bug \u2014 VantuConfig must be validated before calling "
                            "runtime_config_from_vantu_config");
        base.default_namespace = ns->as_str();
        log_debug(kConfigLogTarget, "actor.id from config sets default_namespace", {{"actor_id", *id}});
    }

    // A config with engines replaces both model settings of the base, so if none of its names is
    // known the result has no models. Of several default engines, the last one with a known name
    // wins.
    if (!config.engines.empty()) {
        base.embedding_model.reset();
        base.additional_embedding_models.clear();
        for (const EngineConfig& engine : config.engines) {
            auto model = parse_engine_model(engine.model);
            if (!model) {
                log_warn(kConfigLogTarget, "engine config: unknown model name; engine will be skipped",
                         {{"engine", engine.name}, {"model", engine.model}});
            } else if (engine.is_default) {
                base.embedding_model = *model;
            } else {
                base.additional_embedding_models.push_back(*model);
            }
        }
    }
    return base;
}

}  // namespace vantu
