#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vantu/embed/service.hpp"

namespace vantu {

// Computes embeddings on this machine for exactly one model. The model is
// loaded on the first call, never before: a BERT-family model from the model
// cache (its files fetched when missing), a Qwen3 model from its local
// directory. The outcome of that one load, model or failure, is kept for the
// life of the service; a failed load is never tried again. Its error reads
// "model initialization failed: {why}; model folder: {folder}; put ... there,
// or start vantu-mcp with --no-embed ...".
class NativeEmbeddingService final : public EmbeddingService {
public:
    explicit NativeEmbeddingService(ModelConfig config);
    ~NativeEmbeddingService() override;

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override;
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> texts,
                                                          EmbeddingModel model) override;
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> texts,
                                                            EmbeddingModel model) override;
    ModelConfig model_config(EmbeddingModel model) const override;
    bool supports_model(EmbeddingModel model) const override { return model == config_.model; }
    std::string_view name() const override { return "native-embedding"; }

    struct ModelCell;

private:
    ModelConfig config_;
    std::unique_ptr<ModelCell> cell_;
};

}  // namespace vantu
