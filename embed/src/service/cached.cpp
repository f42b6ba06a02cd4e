/*
 * Wraps another embedding service with a cache, so that texts seen before skip the model. The
 * three public calls add a prefix where their role has one and meet in `cached_embed`, which
 * checks the batch, looks up each text, sends the distinct misses to the inner service in one call
 * and stores what comes back. Results keep the order of the input, and a failed inner call stores
 * nothing.
 */
#include "vantu/embed/cached_service.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantu/types/log.hpp"

namespace vantu {
namespace {

constexpr std::string_view kCacheLogTarget = "vantu_embed::cache";
// Stands in `miss_of` for a position that was served from the cache; it can't clash with a real
// index into the misses.
constexpr std::size_t kHit = static_cast<std::size_t>(-1);

}  // namespace

CachedEmbeddingService::CachedEmbeddingService(std::shared_ptr<EmbeddingService> inner, ModelConfig inner_config,
                                               std::size_t capacity)
    : cache_(capacity), inner_(std::move(inner)), inner_config_(inner_config) {
    // Later calls use `inner_` without testing it, so a null service is stopped at construction.
    if (!inner_) fatal_invariant("CachedEmbeddingService: inner service must not be null");
}

std::expected<EmbeddingBatch, EmbedError> CachedEmbeddingService::embed(std::span<const std::string> texts,
                                                                        EmbeddingModel model) {
    return cached_embed(texts, model, EmbeddingRole::Generic);
}

std::expected<EmbeddingBatch, EmbedError> CachedEmbeddingService::embed_query(std::span<const std::string> texts,
                                                                              EmbeddingModel model) {
    // The prefix is added here and the inner service is later called through plain `embed`;
    // calling its `embed_query` instead could add the prefix twice.
    return cached_embed(apply_text_prefix(texts, query_prefix(model)), model, EmbeddingRole::Query);
}

std::expected<EmbeddingBatch, EmbedError> CachedEmbeddingService::embed_passage(std::span<const std::string> texts,
                                                                                EmbeddingModel model) {
    return cached_embed(apply_text_prefix(texts, passage_prefix(model)), model, EmbeddingRole::Passage);
}

std::expected<EmbeddingBatch, EmbedError> CachedEmbeddingService::cached_embed(std::span<const std::string> texts,
                                                                               EmbeddingModel model,
                                                                               EmbeddingRole role) {
    // Runs after prefixing, so the bytes of the prefix count towards the text limit.
    if (auto checked = check_embed_batch(texts); !checked) return std::unexpected(std::move(checked.error()));
    // With the cache off the batch passes straight through, repeated texts included.
    if (!cache_.enabled()) return inner_->embed(texts, model);

    // The configured output dimension belongs to the inner service's own model. For another model
    // the key is built without an override.
    const ModelConfig key_config = model == inner_config_.model ? inner_config_ : ModelConfig{model, std::nullopt};
    std::vector<EmbeddingCacheKey> keys;
    keys.reserve(texts.size());
    for (const std::string& text : texts) keys.push_back(embedding_cache_key(text, key_config, role));

    auto found = cache_.get_many(keys);
    EmbeddingBatch result(texts.size());
    // Each distinct missed text goes to the inner service once; `miss_of`
    // maps every position that missed to its entry in `miss_texts`.
    std::vector<std::size_t> miss_of(texts.size(), kHit);
    std::vector<std::size_t> miss_first;  // first position of each distinct miss
    std::vector<std::string> miss_texts;
    // Finds repeats within the batch by cache key. For texts A, B, A with only B cached,
    // `miss_texts` is {A}, `miss_first` is {0} and `miss_of` is {0, kHit, 0}.
    std::unordered_map<EmbeddingCacheKey, std::size_t, EmbeddingCacheKeyHash> seen;
    std::size_t hits = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (found[i]) {
            result[i] = std::move(*found[i]);
            ++hits;
            continue;
        }
        auto [it, inserted] = seen.try_emplace(keys[i], miss_texts.size());
        if (inserted) {
            miss_first.push_back(i);
            miss_texts.push_back(texts[i]);
        }
        miss_of[i] = it->second;
    }

    if (miss_texts.empty()) {
        if (log_enabled(LogLevel::Debug, kCacheLogTarget))
            log_debug(kCacheLogTarget, "all " + std::to_string(texts.size()) + " texts found in cache");
        return result;
    }
    if (log_enabled(LogLevel::Debug, kCacheLogTarget))
        log_debug(kCacheLogTarget,
                  std::to_string(hits) + " texts cached, " + std::to_string(miss_texts.size()) + " need embedding");

    auto embedded = inner_->embed(miss_texts, model);
    if (!embedded) return std::unexpected(std::move(embedded.error()));
    // The loops below index `embedded` by miss number, so a short answer would read past its end,
    // and an unequal count leaves no sure pairing of texts and vectors.
    if (embedded->size() != miss_texts.size())
        return std::unexpected(
            EmbedError(EmbedError::InferenceFailed{"embedding service returned " + std::to_string(embedded->size()) +
                                                   " vectors for " + std::to_string(miss_texts.size()) + " inputs"}));

    // Copies rather than moves, because several positions may share one vector and the cache still
    // needs it afterwards.
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (miss_of[i] != kHit) result[i] = (*embedded)[miss_of[i]];
    std::vector<std::pair<EmbeddingCacheKey, EmbeddingVector>> fresh;
    fresh.reserve(miss_texts.size());
    // The vectors are moved out only now that every result has its copy. Each distinct text is
    // stored once, under the key of its first position.
    for (std::size_t j = 0; j < miss_texts.size(); ++j)
        fresh.emplace_back(keys[miss_first[j]], std::move((*embedded)[j]));
    cache_.put_many(std::move(fresh));
    return result;
}

}  // namespace vantu
