/*
 * Supplies the default single-text embedding by passing a one-element list to the virtual `embed`,
 * handing its error on unchanged, and moving the last vector out.
 */
#include "vantu/embed/service.hpp"

namespace vantu {

std::expected<EmbeddingVector, EmbedError> EmbeddingService::embed_one(std::string_view text, EmbeddingModel model) {
    const std::string texts[] = {std::string(text)};
    auto batch = embed(texts, model);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) return std::unexpected(EmbedError(EmbedError::Internal{"no embedding generated"}));
    return std::move(batch->back());
}

}  // namespace vantu
