// The one-time load of the native service's model.

#include <filesystem>
#include <string>

#include "service/loaded_model.hpp"
#include "vantu/inference/model_files.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

constexpr std::string_view kNativeLogTarget = "vantu_embed::native";

// Loads by model name and turns a load error into plain text, which is the error type both family
// loaders share.
std::expected<LoadedModel, std::string> load_bert(const ModelConfig& config) {
    const std::string name(model_name(config.model));
    log_info(kNativeLogTarget, "loading native BERT embedding model", {{"model", name}});
    auto model = load_bert_model(name);
    if (!model) return std::unexpected(model.error().to_string());
    // The catalogue decides the pooling, whatever the model directory says.
    model->set_cls_pooling(model_pooling(config.model) == Pooling::Cls);
    return LoadedModel(std::in_place_type<BertModel>, std::move(*model));
}

// Where a Qwen3 model's files are read from.
std::expected<std::filesystem::path, std::string> qwen_model_location(EmbeddingModel model) {
    // The override names the folder itself: no model name is appended, so every Qwen3 model
    // resolves to the same place while it is set. Otherwise the folder is ".quarvel/models/" plus
    // the model name under HOME.
    if (auto dir = unicode_env_var("QUARVEL_QWEN_MODEL_DIR")) return std::filesystem::path(*dir);
    auto home = unicode_env_var("HOME");
    if (!home) return std::unexpected(std::string("HOME not set"));
    return std::filesystem::path(*home) / ".quarvel" / "models" / model_name(model);
}

// Adds a check for weight files to the default location. A folder from the override is returned
// unchecked, so a wrong one shows up only when the load itself fails.
std::expected<std::filesystem::path, std::string> qwen_model_dir(EmbeddingModel model) {
    if (auto dir = unicode_env_var("QUARVEL_QWEN_MODEL_DIR")) return std::filesystem::path(*dir);
    auto located = qwen_model_location(model);
    if (!located) return located;
    const auto dir = *located;
    std::error_code ec;
    // Either a single weights file or the index of a split set is enough. The `error_code`
    // overload reports a failed lookup as false instead of throwing, so an unreadable folder ends
    // in the same "not found" message.
    if (!std::filesystem::exists(dir / "model.safetensors", ec) &&
        !std::filesystem::exists(dir / "model.safetensors.index.json", ec))
        return std::unexpected("Qwen3 model not found at " + dir.string() + ". Download from " +
                               std::string(model_id(model)));
    return dir;
}

// The dimension is checked before any file is touched, so a bad setting fails at once and not
// after a long load.
std::expected<LoadedModel, std::string> load_qwen(const ModelConfig& config) {
    if (auto checked = check_output_dimension(config); !checked) return std::unexpected(checked.error().to_string());
    const std::string name(model_name(config.model));
    log_info(kNativeLogTarget, "loading Qwen embedding model",
             {{"model", name},
              {"output_dim", config.output_dim ? std::to_string(*config.output_dim) : std::string("none")}});
    auto dir = qwen_model_dir(config.model);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto model = QwenModel::load(*dir);
    if (!model) return std::unexpected(model.error().to_string());
    model->set_output_dimension(config.output_dim);

    // Earlier results of this model and dimension, when a memo file exists;
    // an unreadable file leaves the memo empty.
    const std::uint64_t dimension = config.output_dim ? *config.output_dim : model->config().hidden_size;
    // A missing HOME is no error here, unlike for the model folder; the memo is then looked for
    // under /tmp.
    const auto home = unicode_env_var("HOME");
    // The file name carries model and dimension, which keeps vectors of different lengths apart:
    // an output dimension of 512 gives a name ending in "_512d.bin", and without one the model's
    // hidden size is used.
    const auto memo = std::filesystem::path(home ? *home : std::string("/tmp")) / ".quarvel" / "cache" /
                      ("embed_" + name + "_" + std::to_string(dimension) + "d.bin");
    // The memo is optional: a failed or empty load is passed over without a log line, and the
    // model is returned either way.
    if (auto entries = load_memo_file(*model, memo); entries && *entries > 0)
        log_info(kNativeLogTarget, "loaded embedding cache", {{"entries", *entries}, {"path", memo.string()}});
    return LoadedModel(std::in_place_type<QwenModel>, std::move(*model));
}

}  // namespace

// Uses `qwen_model_location` and not `qwen_model_dir`, so the folder can still be named when its
// weight files are missing, which is when an error message needs it. With no folder to name, the
// returned text says which variables are unset.
std::string embedding_model_folder(const ModelConfig& config) {
    if (model_family(config.model) == ModelFamily::Qwen3) {
        auto dir = qwen_model_location(config.model);
        return dir ? dir->string() : "(none: HOME and QUARVEL_QWEN_MODEL_DIR are unset)";
    }
    auto root = model_cache_dir();
    if (!root) return "(none: HOME and QUARVEL_MODEL_CACHE are unset)";
    return (*root / model_name(config.model)).string();
}

// Picks the loader by model family. A model without a family leaves the switch and gets the
// "unsupported model" text.
std::expected<LoadedModel, std::string> load_embedding_model(const ModelConfig& config) {
    switch (model_family(config.model)) {
        case ModelFamily::Bert: return load_bert(config);
        case ModelFamily::Qwen3: return load_qwen(config);
        case ModelFamily::None: break;
    }
    return std::unexpected("unsupported model: " + std::string(model_debug_name(config.model)));
}

}  // namespace vantu
