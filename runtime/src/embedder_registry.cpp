#include "vantu/runtime/embedder_registry.hpp"

#include "vantu/db/schema.hpp"

namespace vantu {
namespace {

// Stands in for the local inference engine until one is linked in: every
// request fails with "model not loaded", nothing is loaded.
class UnavailableEmbeddingService final : public EmbeddingService {
public:
    explicit UnavailableEmbeddingService(EmbeddingModel model) : model_(model) {}

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string>, EmbeddingModel) override {
        return unavailable();
    }
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string>, EmbeddingModel) override {
        return unavailable();
    }
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string>, EmbeddingModel) override {
        return unavailable();
    }
    ModelConfig model_config(EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(EmbeddingModel model) const override { return model == model_; }
    std::string_view name() const override { return "cached-embedding"; }

private:
    std::unexpected<EmbedError> unavailable() const {
        return std::unexpected(EmbedError(EmbedError::ModelNotLoaded{
            "no local inference engine in this build for " + std::string(model_name(model_))}));
    }

    EmbeddingModel model_;
};

}  // namespace

std::shared_ptr<EmbeddingService> build_cached_embedder(EmbeddingModel model) {
    return std::make_shared<UnavailableEmbeddingService>(model);
}

std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> NativeEmbedderProvider::build() {
    return build_cached_embedder(model_);
}

std::shared_ptr<EmbedderProvider> native_embedder_provider(EmbeddingModel model) {
    return std::make_shared<NativeEmbedderProvider>(model);
}

std::shared_ptr<EmbeddingService> ServiceSlot::get() const {
    std::lock_guard lock(mutex_);
    return service_;
}

std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> ServiceSlot::get_or_build(EmbedderProvider& provider) {
    std::lock_guard lock(mutex_);
    if (service_) return service_;
    auto built = provider.build();
    if (!built)
        return std::unexpected(RuntimeError::internal("EmbedderProvider '" + provider.name() +
                                                      "' build() failed: " + built.error().to_string()));
    service_ = std::move(*built);
    return service_;
}

void EmbedderRegistry::insert(std::string key, std::shared_ptr<EmbedderProvider> provider) {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::move(key), EmbedderEntry{std::move(provider), std::make_shared<ServiceSlot>()});
}

std::optional<EmbedderEntry> EmbedderRegistry::get_embedder(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<EmbedderProvider> EmbedderRegistry::find_embedder_entry(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.provider;
}

bool EmbedderRegistry::contains(std::string_view key) const {
    std::shared_lock lock(mutex_);
    return entries_.find(key) != entries_.end();
}

std::vector<std::string> EmbedderRegistry::keys() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) keys.push_back(key);
    return keys;
}

bool cmp_embedding_model(EmbeddingModel a, EmbeddingModel b) { return model_name(a) < model_name(b); }

std::string vector_table_key(std::string_view model_key) { return table_key_for(model_key); }

}  // namespace vantu
