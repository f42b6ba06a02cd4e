// Cost of the embedding cache in front of a model: key hashing, a batch
// answered wholly from the cache, and a batch that misses everything (the
// inner service here does no work, so only the cache's own cost shows).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "vantu/embed/cached_service.hpp"

namespace {

using namespace vantu;

constexpr std::size_t kDims = 384;

// Returns zero vectors of the model's size at once.
class NullService final : public EmbeddingService {
public:
    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel) override {
        return EmbeddingBatch(texts.size(), EmbeddingVector(kDims, 0.0f));
    }
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> t, EmbeddingModel m) override {
        return embed(t, m);
    }
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> t, EmbeddingModel m) override {
        return embed(t, m);
    }
    ModelConfig model_config(EmbeddingModel m) const override { return {m, std::nullopt}; }
    bool supports_model(EmbeddingModel) const override { return true; }
    std::string_view name() const override { return "null"; }
};

std::vector<std::string> texts(std::size_t n, std::size_t length, std::size_t salt) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string t = "text " + std::to_string(salt) + "/" + std::to_string(i) + " ";
        t.resize(length, 'x');
        out.push_back(std::move(t));
    }
    return out;
}

void BM_CacheKey(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    const ModelConfig config{EmbeddingModel::BgeSmallEnV15, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(embedding_cache_key(text, config, EmbeddingRole::Passage));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CacheKey)->Arg(64)->Arg(1024)->Arg(8192);

void BM_EmbedAllHits(benchmark::State& state) {
    CachedEmbeddingService service(std::make_shared<NullService>(), {EmbeddingModel::BgeSmallEnV15, std::nullopt});
    const auto batch = texts(static_cast<std::size_t>(state.range(0)), 200, 0);
    if (!service.embed(batch, EmbeddingModel::BgeSmallEnV15)) state.SkipWithError("warm-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(service.embed(batch, EmbeddingModel::BgeSmallEnV15));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmbedAllHits)->Arg(1)->Arg(32);

void BM_EmbedAllMisses(benchmark::State& state) {
    CachedEmbeddingService service(std::make_shared<NullService>(), {EmbeddingModel::BgeSmallEnV15, std::nullopt});
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<std::string>> batches;
    for (std::size_t salt = 0; salt < 64; ++salt) batches.push_back(texts(n, 200, salt));
    std::size_t round = 0;
    for (auto _ : state) {
        // Past the first 64 rounds the texts come back, but by then the
        // cache (4000 entries) has evicted them when batches are large.
        benchmark::DoNotOptimize(service.embed(batches[round++ % batches.size()], EmbeddingModel::BgeSmallEnV15));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmbedAllMisses)->Arg(1)->Arg(32);

}  // namespace
