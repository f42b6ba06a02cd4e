/*
 * Guards the batch limits ahead of model work and answers a single text by running the batch call
 * on one element.
 */
#include "vantu/embed/service.hpp"

namespace vantu {

std::expected<void, EmbedError> check_embed_batch(std::span<const std::string> texts) {
    if (texts.empty()) return std::unexpected(EmbedError(EmbedError::InvalidInput{"no texts provided"}));
    if (texts.size() > kMaxEmbedBatch)
        return std::unexpected(EmbedError(EmbedError::InvalidInput{
            "batch size " + std::to_string(texts.size()) + " exceeds maximum " + std::to_string(kMaxEmbedBatch)}));
    // The first over-long text ends the scan, so the error carries its byte length.
    for (const std::string& text : texts)
        if (text.size() > kMaxEmbedTextBytes)
            return std::unexpected(EmbedError(EmbedError::TextTooLong{text.size(), kMaxEmbedTextBytes}));
    return {};
}

std::expected<EmbeddingVector, EmbedError> EmbeddingService::embed_one(std::string_view text, EmbeddingModel model) {
    const std::string texts[] = {std::string(text)};
    auto batch = embed(texts, model);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) return std::unexpected(EmbedError(EmbedError::Internal{"no embedding generated"}));
    // The emptiness check above keeps back() defined, and moving spares a copy because the batch
    // is local.
    return std::move(batch->back());
}

}  // namespace vantu
