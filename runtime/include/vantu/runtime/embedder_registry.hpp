#pragma once

// The runtime's map from an embedding model's key to the means of embedding
// with it: a provider that builds the service, and a slot that keeps the
// service once built. Services are built on first use, so a process that never
// embeds never loads a model.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/embed/model.hpp"
#include "vantu/embed/service.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu {

// A factory of embedding services for one model.
class EmbedderProvider {
public:
    virtual ~EmbedderProvider() = default;
    virtual std::string name() const = 0;
    // The vector length of the provider's model.
    virtual std::uint32_t dimensions() const = 0;
    virtual std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() = 0;
};

// The cached local service of one catalogue model. Its name is the model key.
class NativeEmbedderProvider final : public EmbedderProvider {
public:
    explicit NativeEmbedderProvider(EmbeddingModel model) : name_(model_name(model)), model_(model) {}

    std::string name() const override { return name_; }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override;

    EmbeddingModel model() const { return model_; }

private:
    std::string name_;
    EmbeddingModel model_;
};

// The shared service of a model: the local service behind the embedding cache.
// Loads nothing; never fails.
std::shared_ptr<EmbeddingService> build_cached_embedder(EmbeddingModel model);

// What the runtime registers for each configured model.
using EmbedderProviderFactory = std::function<std::shared_ptr<EmbedderProvider>(EmbeddingModel)>;
std::shared_ptr<EmbedderProvider> native_embedder_provider(EmbeddingModel model);

// Holds a built service for the rest of the process. One caller at a time
// builds; concurrent callers wait for its outcome. A failed build leaves the
// slot empty, so the next caller builds again.
class ServiceSlot {
public:
    std::shared_ptr<EmbeddingService> get() const;
    // The held service, or the provider's freshly built one. A failure reads
    // "EmbedderProvider '{name}' build() failed: {error}".
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> get_or_build(EmbedderProvider& provider);

private:
    mutable std::mutex mutex_;  // also held across a build
    std::shared_ptr<EmbeddingService> service_;
};

struct EmbedderEntry {
    std::shared_ptr<EmbedderProvider> provider;
    std::shared_ptr<ServiceSlot> slot;
};

// Filled while the runtime is built, only read afterwards.
class EmbedderRegistry {
public:
    // Adds (or replaces) the entry under `key` with an empty slot.
    void insert(std::string key, std::shared_ptr<EmbedderProvider> provider);

    // The entry under the key, sharing its provider and slot.
    std::optional<EmbedderEntry> get_embedder(std::string_view key) const;
    // The provider under the key.
    std::shared_ptr<EmbedderProvider> find_embedder_entry(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, EmbedderEntry, std::less<>> entries_;
};

// Orders models by model key, byte by byte.
bool cmp_embedding_model(EmbeddingModel a, EmbeddingModel b);

// A model key or other name as a table key ("bge-small-en-v1.5" ->
// "bge_small_en_v1_5").
std::string vector_table_key(std::string_view model_key);

}  // namespace vantu
