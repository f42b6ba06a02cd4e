#pragma once

// The interface through which the rest of the system turns texts into vectors.
// Callers hold a shared handle; every operation may be called from several
// threads at once on the same handle.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/embed/error.hpp"
#include "vantu/embed/model.hpp"

namespace vantu {

using EmbeddingVector = std::vector<float>;
// One vector per input text, in input order.
using EmbeddingBatch = std::vector<EmbeddingVector>;

// Limits of one embedding call, checked before any model is touched.
inline constexpr std::size_t kMaxEmbedBatch = 1000;
inline constexpr std::size_t kMaxEmbedTextBytes = 32768;

// The input checks every service makes, in order: a non-empty list, at most
// `kMaxEmbedBatch` texts, and no text over `kMaxEmbedTextBytes` bytes (the
// first such text is reported).
std::expected<void, EmbedError> check_embed_batch(std::span<const std::string> texts);

class EmbeddingService {
public:
    virtual ~EmbeddingService() = default;

    // The texts as they are, without any prefix.
    virtual std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts,
                                                            EmbeddingModel model) = 0;
    // `embed` of a one-text list; its last vector. An empty batch is the
    // internal error "no embedding generated".
    virtual std::expected<EmbeddingVector, EmbedError> embed_one(std::string_view text, EmbeddingModel model);
    // Search queries: the model's query prefix goes in front of each text.
    virtual std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> texts,
                                                                  EmbeddingModel model) = 0;
    // Stored passages: the model's passage prefix goes in front of each text.
    virtual std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> texts,
                                                                    EmbeddingModel model) = 0;
    virtual ModelConfig model_config(EmbeddingModel model) const = 0;
    virtual bool supports_model(EmbeddingModel model) const = 0;
    // A short name for logs.
    virtual std::string_view name() const = 0;
};

}  // namespace vantu
