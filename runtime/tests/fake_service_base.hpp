#pragma once

// The common part of the tests' fake embedding services: queries and
// passages embed like any other text, and every model is supported.

#include <span>
#include <string>

#include "vantu/embed/service.hpp"

namespace vantu::testing {

class FakeServiceBase : public EmbeddingService {
public:
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> texts,
                                                          EmbeddingModel model) override {
        return embed(texts, model);
    }
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> texts,
                                                            EmbeddingModel model) override {
        return embed(texts, model);
    }
    ModelConfig model_config(EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(EmbeddingModel) const override { return true; }
};

}  // namespace vantu::testing
