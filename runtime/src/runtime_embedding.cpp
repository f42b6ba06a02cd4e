// The runtime's embedding operations: model resolution and embedding with the
// registered services.

#include "vantu/runtime/runtime.hpp"

#include "vantu/db/sqlite_vec_store.hpp"

namespace vantu {

// A name that parses as a catalogue model is looked up under that model's own name, so different
// spellings of one model reach the same registry entry. Other names are looked up as given. A
// missing entry is an unknown model, while a failed build passes on its own error.
std::expected<Runtime::ServiceLookup, RuntimeError> Runtime::service_for(std::string_view name) const {
    const std::optional<EmbeddingModel> model = parse_engine_model(name);
    const std::string_view key = model ? model_name(*model) : name;
    auto entry = shared_->embedders->get_embedder(key);
    if (!entry) return std::unexpected(RuntimeError::unknown_model(std::string(name)));
    auto service = entry->slot->get_or_build(*entry->provider);
    if (!service) return std::unexpected(std::move(service.error()));
    // A name outside the catalogue asks its service for the catalogue's first model.
    return ServiceLookup{std::move(*service), model.value_or(EmbeddingModel::BgeSmallEnV15)};
}

// A lookup error is returned as it came, while an error of the service itself is wrapped in a
// RuntimeError.
std::expected<EmbeddingVector, RuntimeError> Runtime::embed_with_model(std::string_view model_name,
                                                                       std::string_view text) const {
    auto lookup = service_for(model_name);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    auto vector = lookup->service->embed_one(text, lookup->model);
    if (!vector) return std::unexpected(RuntimeError(std::move(vector.error())));
    // The dereferenced result is an lvalue, so without the move the whole vector would be copied.
    return std::move(*vector);
}

std::expected<EmbeddingVector, RuntimeError> Runtime::embed_text(std::string_view text) const {
    if (default_model_name().empty()) return std::unexpected(RuntimeError::unconfigured("embedding_model"));
    return embed_with_model(default_model_name(), text);
}

std::expected<EmbeddingBatch, RuntimeError> Runtime::embed_batch(std::span<const std::string> texts) const {
    // Tested before the default model, so an empty batch succeeds even when no model is
    // configured.
    if (texts.empty()) return EmbeddingBatch{};
    if (default_model_name().empty()) return std::unexpected(RuntimeError::unconfigured("embedding_model"));
    return embed_batch_with_model(default_model_name(), texts);
}

std::expected<EmbeddingBatch, RuntimeError> Runtime::embed_batch_with_model(std::string_view model_name,
                                                                            std::span<const std::string> texts) const {
    // Repeated for direct callers: no texts means no lookup, so even an unknown name gives an
    // empty batch here.
    if (texts.empty()) return EmbeddingBatch{};
    auto lookup = service_for(model_name);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    auto vectors = lookup->service->embed(texts, lookup->model);
    if (!vectors) return std::unexpected(RuntimeError(std::move(vectors.error())));
    return std::move(*vectors);
}

// Stricter than service_for: a given name must be in the catalogue, even if a service is
// registered under it. Without a name the configured model is taken.
std::expected<EmbeddingModel, RuntimeError> Runtime::resolve_embedding_model(
    const std::optional<std::string_view>& name) const {
    std::optional<EmbeddingModel> model;
    if (name) {
        model = parse_engine_model(*name);
        if (!model) return std::unexpected(RuntimeError::unknown_model(std::string(*name)));
    } else {
        model = config_.embedding_model;
        if (!model) return std::unexpected(RuntimeError::unconfigured("embedding_model"));
    }
    // Being in the catalogue is not enough; the model must also have a registered embedder.
    if (shared_->embedders->contains(model_name(*model))) return *model;
    // The error quotes the caller's own spelling if there was one.
    return std::unexpected(RuntimeError::unknown_model(name ? std::string(*name) : default_model_name()));
}

std::vector<std::string> Runtime::registered_embedding_models() const { return shared_->embedders->keys(); }

// Does not check registration; vector_store_for and vector_store_for_model_name do that before
// they call it.
std::expected<std::shared_ptr<VectorStore>, RuntimeError> Runtime::vector_store_for_model(std::string_view ns,
                                                                                          EmbeddingModel model) const {
    return open_vector_store(ns, model_name(model), model_dimensions(model));
}

std::expected<std::shared_ptr<VectorStore>, RuntimeError> Runtime::vector_store_for_model_name(
    std::string_view ns, std::string_view name) const {
    // A registered catalogue model opens its store under the catalogue's name and dimensions,
    // whatever spelling was asked for. Otherwise the name is tried as given.
    if (auto model = parse_engine_model(name); model && shared_->embedders->contains(model_name(*model)))
        return vector_store_for_model(ns, *model);
    auto provider = shared_->embedders->find_embedder_entry(name);
    if (!provider) return std::unexpected(RuntimeError::unknown_model(std::string(name)));
    // Outside the catalogue only the provider knows the vector length.
    return open_vector_store(ns, name, provider->dimensions());
}

std::expected<std::shared_ptr<VectorStore>, RuntimeError> Runtime::vector_store_for(std::string_view ns) const {
    auto model = resolve_embedding_model(std::nullopt);
    if (!model) return std::unexpected(std::move(model.error()));
    return vector_store_for_model(ns, *model);
}

}  // namespace vantu
