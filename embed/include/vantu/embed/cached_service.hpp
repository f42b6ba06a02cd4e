#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vantu/embed/cache.hpp"
#include "vantu/embed/service.hpp"

namespace vantu {

// The embedding service the rest of the system holds: answers texts it has
// seen from an `EmbeddingCache` and sends only the misses of a batch, in one
// call, to the service it wraps, which serves exactly one model.
class CachedEmbeddingService final : public EmbeddingService {
public:
    // `inner_config` is the config the inner service was built with: its
    // model is the one this service supports, and keys for that model use its
    // dimension.
    CachedEmbeddingService(std::shared_ptr<EmbeddingService> inner, ModelConfig inner_config,
                           std::size_t capacity = kDefaultEmbeddingCacheCapacity);

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override;
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> texts,
                                                          EmbeddingModel model) override;
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> texts,
                                                            EmbeddingModel model) override;
    ModelConfig model_config(EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(EmbeddingModel model) const override { return model == inner_config_.model; }
    std::string_view name() const override { return "cached-embedding"; }

    const EmbeddingCache& cache() const noexcept { return cache_; }

private:
    std::expected<EmbeddingBatch, EmbedError> cached_embed(std::span<const std::string> texts, EmbeddingModel model,
                                                           EmbeddingRole role);

    EmbeddingCache cache_;
    std::shared_ptr<EmbeddingService> inner_;
    ModelConfig inner_config_;
};

}  // namespace vantu
