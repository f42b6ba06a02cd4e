#include "vantu/embed/native_service.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "service/loaded_model.hpp"
#include "vantu/types/log.hpp"

namespace vantu {

// Written at most once, under `guard`, with the outcome of the one load;
// `written` lets later calls read it without taking the guard.
struct NativeEmbeddingService::ModelCell {
    std::mutex guard;
    std::atomic<bool> written{false};
    std::optional<std::expected<LoadedModel, std::string>> outcome;
};

namespace {

std::unexpected<EmbedError> init_failure(std::string text) {
    return std::unexpected(EmbedError(EmbedError::ModelInitialization{std::move(text)}));
}

// Tells the operator, once per process, what to do about a model that cannot
// be loaded; every reply keeps its own error text.
void warn_model_unavailable_once(const ModelConfig& config, const std::string& reason) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    log_warn(
        "vantu_embed::native",
        "embedding model could not be loaded: put its files (model.safetensors and its tokenizer file) in "
        "model_folder, or start vantu-mcp with --no-embed to run without embeddings; until then every write or "
        "search that needs an embedding fails",
        {{"model", model_name(config.model)}, {"model_folder", embedding_model_folder(config)}, {"reason", reason}});
}

// What a caller whose embedding failed can do, after the load's own text:
// the reply is often all an agent sees.
std::string model_unavailable_hint(const ModelConfig& config) {
    return "; model folder: " + embedding_model_folder(config) +
           "; put model.safetensors and the tokenizer file there, or start vantu-mcp with --no-embed to run "
           "without vectors";
}

// The loaded model, loading it on the first call. Concurrent first calls wait
// for the one load. A load that ends abnormally leaves the cell empty, so a
// later call loads again.
std::expected<const LoadedModel*, EmbedError> loaded_model(NativeEmbeddingService::ModelCell& cell,
                                                           const ModelConfig& config) {
    if (!cell.written.load(std::memory_order_acquire)) {
        std::lock_guard lock(cell.guard);
        if (!cell.written.load(std::memory_order_relaxed)) {
            try {
                cell.outcome.emplace(load_embedding_model(config));
                if (!*cell.outcome) {
                    warn_model_unavailable_once(config, cell.outcome->error());
                    cell.outcome->error() += model_unavailable_hint(config);
                }
            } catch (const std::exception& e) {
                return init_failure(std::string("model load task failed: ") + e.what());
            } catch (...) {
                return init_failure("model load task failed: unknown failure");
            }
            cell.written.store(true, std::memory_order_release);
        }
    }
    const auto& outcome = *cell.outcome;
    if (!outcome) return init_failure(outcome.error());
    return &*outcome;
}

std::expected<EmbeddingBatch, InferenceError> run_forward(const BertModel& model, std::span<const std::string> texts) {
    return bert_forward(model, texts);
}

// One pass over the batch; the first text that fails discards it.
std::expected<EmbeddingBatch, InferenceError> run_forward(const QwenModel& model, std::span<const std::string> texts) {
    return qwen_forward_batch(model, texts);
}

}  // namespace

NativeEmbeddingService::NativeEmbeddingService(ModelConfig config)
    : config_(config), cell_(std::make_unique<ModelCell>()) {}

NativeEmbeddingService::~NativeEmbeddingService() = default;

ModelConfig NativeEmbeddingService::model_config(EmbeddingModel model) const {
    return model == config_.model ? config_ : ModelConfig{model, std::nullopt};
}

std::expected<EmbeddingBatch, EmbedError> NativeEmbeddingService::embed(std::span<const std::string> texts,
                                                                        EmbeddingModel model) {
    if (model != config_.model)
        return std::unexpected(EmbedError(EmbedError::InvalidInput{
            "requested model " + std::string(model_debug_name(model)) + " but this service is loaded with " +
            std::string(model_debug_name(config_.model))}));
    if (auto checked = check_embed_batch(texts); !checked) return std::unexpected(std::move(checked.error()));

    auto loaded = loaded_model(*cell_, config_);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto vectors = std::visit([&](const auto& m) { return run_forward(m, texts); }, **loaded);
    if (!vectors) return std::unexpected(EmbedError(EmbedError::InferenceFailed{vectors.error().to_string()}));
    return std::move(*vectors);
}

std::expected<EmbeddingBatch, EmbedError> NativeEmbeddingService::embed_query(std::span<const std::string> texts,
                                                                              EmbeddingModel model) {
    return embed(apply_text_prefix(texts, query_prefix(model)), model);
}

std::expected<EmbeddingBatch, EmbedError> NativeEmbeddingService::embed_passage(std::span<const std::string> texts,
                                                                                EmbeddingModel model) {
    return embed(apply_text_prefix(texts, passage_prefix(model)), model);
}

}  // namespace vantu
