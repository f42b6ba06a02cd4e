/*
 * Maps string keys to providers of embedding services and gives each key a slot that keeps the
 * service once built. A lookup returns a copy of the entry, whose pointers share the same provider
 * and slot, and the caller then asks the slot for the service. The map and each slot have separate
 * locks, so building a service does not need the map's lock.
 */
#include "vantu/runtime/embedder_registry.hpp"

#include "vantu/db/schema.hpp"
#include "vantu/embed/cached_service.hpp"
#include "vantu/embed/native_service.hpp"

namespace vantu {

std::shared_ptr<EmbeddingService> build_cached_embedder(EmbeddingModel model) {
    const ModelConfig config{model, std::nullopt};
    return std::make_shared<CachedEmbeddingService>(std::make_shared<NativeEmbeddingService>(config), config,
                                                    kDefaultEmbeddingCacheCapacity);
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
    // The lock is held during the build, so callers arriving together wait and share one service.
    // A failed build leaves the slot empty, and the next call tries again.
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
    // Replacing a key also installs a fresh slot, so a service built by the old provider is not
    // returned for the new one. Entries copied out earlier keep the old pair alive.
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

// Orders by model name, so the enumerators' values do not affect the result.
bool cmp_embedding_model(EmbeddingModel a, EmbeddingModel b) { return model_name(a) < model_name(b); }

std::string vector_table_key(std::string_view model_key) { return table_key_for(model_key); }

}  // namespace vantu
