// Throughput of `knowledge.index` over whole namespaces of 1k and 10k atoms
// (0.5 to 8 KB of seeded text each) on a database file, with the word-hash
// test embedder as the primary model, beside the embedder's own throughput on
// the same atom texts in the same batches of 32 (the floor of what indexing
// can reach). Reported in atoms per second and as the ratio
// index time / embedding time; a variant rebuilds the graph in the same call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../runtime/tests/hash_embedder.hpp"
#include "knowledge_bench_support.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/pack_knowledge/records.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using IndexClock = std::chrono::steady_clock;

// Seeded text of `bytes` bytes or a little more, from a small vocabulary.
std::string index_bench_text(std::uint64_t seed, std::size_t bytes) {
    static const char* const vocab[] = {"graph",   "vector",  "index", "query",  "atom",   "domain", "entropy",
                                        "kernel",  "matrix",  "proof", "theory", "model",  "signal", "noise",
                                        "latency", "replica", "cache", "shard",  "tensor", "example"};
    std::mt19937_64 rng(seed);
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += ' ';
        out += vocab[rng() % std::size(vocab)];
        out += std::to_string(rng() % 1000);
    }
    return out;
}

struct IndexBenchCorpus : knowledge_bench::KnowledgeBenchDb {
    explicit IndexBenchCorpus(int atoms)
        : KnowledgeBenchDb("vantu-index-bench", "local", EmbeddingModel::BgeSmallEnV15,
                           [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
                               return std::make_shared<testing::HashEmbedderProvider>(m);
                           }) {
        std::mt19937_64 sizes(7);
        for (int start = 0; start < atoms; start += 1000) {
            json batch = json::array();
            for (int i = start; i < std::min(atoms, start + 1000); ++i) {
                const std::size_t bytes = 512 + sizes() % (8192 - 512);
                json a{{"slug", fmt::format("atom-{}", i)},
                       {"name", fmt::format("Atom {}", i)},
                       {"content", index_bench_text(static_cast<std::uint64_t>(i), bytes)}};
                knowledge::Atom body;
                body.name = a["name"].get<std::string>();
                body.content = a["content"].get<std::string>();
                texts.push_back(knowledge::atom_body_text(body));
                batch.push_back(std::move(a));
            }
            call("knowledge.upsert_atoms", {{"atoms", std::move(batch)}}, "local");
        }
    }
    std::vector<std::string> texts;  // the atoms' body texts, as the verb embeds them
};

double index_bench_seconds(IndexClock::time_point since) {
    return std::chrono::duration<double>(IndexClock::now() - since).count();
}

void BM_KnowledgeIndex(benchmark::State& state) {
    const int atoms = static_cast<int>(state.range(0));
    const bool rebuild = state.range(1) != 0;
    IndexBenchCorpus corpus(atoms);
    double index_s = 0;
    double embed_s = 0;
    for (auto _ : state) {
        auto start = IndexClock::now();
        const json r = corpus.call("knowledge.index", {{"rebuild_ann", rebuild}}, "local");
        index_s = index_bench_seconds(start);
        if (r["indexed"] != atoms) return state.SkipWithError("not every atom was indexed");

        start = IndexClock::now();
        for (std::size_t at = 0; at < corpus.texts.size(); at += 32) {
            const std::size_t n = std::min<std::size_t>(32, corpus.texts.size() - at);
            auto vectors = corpus.runtime->embed_batch(std::span<const std::string>(corpus.texts).subspan(at, n));
            if (!vectors || vectors->size() != n) return state.SkipWithError("embedding failed");
            benchmark::DoNotOptimize(vectors);
        }
        embed_s = index_bench_seconds(start);
    }
    state.counters["index_atoms_per_s"] = atoms / index_s;
    state.counters["embed_atoms_per_s"] = atoms / embed_s;
    state.counters["index_over_embed"] = index_s / embed_s;
}

BENCHMARK(BM_KnowledgeIndex)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"atoms", "rebuild_ann"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
