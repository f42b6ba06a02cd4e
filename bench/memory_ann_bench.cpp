// The memory ANN index at 10k and 100k note vectors of 384 dimensions (set
// VANTU_BENCH_ANN_SIZES, e.g. "10000", to change): one pass per size that
// reports, as counters,
//   build_s          building the graph on all threads,
//   snapshot_mb      the stored document,
//   persist_s        converting, encoding and writing its row,
//   restore_s        reading the row back and restoring the graph,
//   restore_ratio    restore_s / build_s (the rebuild it replaces),
//   burst_rss_mb     growth of the peak resident size over a burst of 100
//                    remembers (each invalidating the index),
//   reload_s         from the end of the burst until the index is loaded.
// The vectors are written through the vector store in one batch; remembers
// embed with the deterministic word-hash service, so no model files are read.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../runtime/tests/hash_embedder.hpp"
#include "vantu/gate/gate.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_memory/ann_state.hpp"
#include "vantu/pack_memory/memory_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/runtime/vamana_snapshots.hpp"
#include "vantu/storage/vector_store.hpp"

namespace {

using namespace vantu;
using Clock = std::chrono::steady_clock;

constexpr EmbeddingModel kAnnBenchModel = EmbeddingModel::BgeSmallEnV15;  // 384 dimensions

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// VmHWM or VmRSS of this process in MiB.
double status_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) != 0) continue;
        std::istringstream in(line.substr(std::string(field).size()));
        double kb = 0;
        in >> kb;
        return kb / 1024.0;
    }
    return 0;
}

// Lets the peak resident size start again from the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

Uuid ann_bench_uuid(int i) { return *parse_uuid(fmt::format("a0000000-0000-4000-8000-{:012d}", i)); }

void BM_MemoryAnn(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string model(model_name(kAnnBenchModel));
    const std::size_t dims = model_dimensions(kAnnBenchModel);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("vantu-ann-bench-{}", std::random_device{}());
    std::filesystem::create_directories(dir);

    for (auto _ : state) {
        RuntimeConfig config;
        config.default_namespace = "local";
        config.backend = "main";
        config.gate = std::make_shared<AllowAllGate>();
        config.db_path = dir / "ann.db";
        config.embedding_model = kAnnBenchModel;
        auto rt = bootstrap_store(config, [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<testing::HashEmbedderProvider>(m);
        });
        if (!rt) return state.SkipWithError(rt.error().to_string().c_str());

        std::mt19937 rng(7);
        std::normal_distribution<float> normal;
        {
            auto store = rt->vector_store_for_model_name("local", model);
            if (!store) return state.SkipWithError("no vector store");
            std::vector<VectorRecord> records;
            records.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                Vector v(dims);
                for (float& x : v) x = normal(rng);
                records.push_back({ann_bench_uuid(i), SubstrateKind::Note, "local", "note.content", {std::move(v)}});
            }
            if (!(*store)->vec_insert_batch(records)) return state.SkipWithError("vector batch failed");
        }

        AnnState ann(memory::kMemoryAnn);
        auto start = Clock::now();
        auto built = ensure_ann(*rt, ann, "local", model);
        const double build_and_persist = seconds_since(start);
        if (!built) return state.SkipWithError(built.error().to_string().c_str());
        auto loaded = ann.find(ann_key("local", model));

        // The parts of that load: build alone, then persist alone.
        std::vector<float> rows;
        rows.reserve(loaded->index.vectors().size());
        rows.assign(loaded->index.vectors().begin(), loaded->index.vectors().end());
        start = Clock::now();
        auto rebuilt = build_ann_index(std::move(rows), dims, loaded->ids);
        const double build_s = seconds_since(start);
        if (!rebuilt) return state.SkipWithError("rebuild failed");

        auto fingerprint = ann_fingerprint(*rt, memory::kMemoryAnn, "local", model);
        VamanaSnapshotRow row{ann_snapshot_key(memory::kMemoryAnn, "local", model), memory::kMemoryAnn.kind, 0,
                              "persist_memory_vamana_snapshot", "bench"};
        start = Clock::now();
        auto persisted = persist_vamana_snapshot(*rt, row, loaded->index, loaded->ids, "local", model, *fingerprint);
        const double persist_s = seconds_since(start);
        if (!persisted) return state.SkipWithError(persisted.error().to_string().c_str());
        const std::size_t snapshot_bytes =
            vamana_snapshot_text(*to_snapshot(loaded->index, loaded->ids, "local", model, *fingerprint)).size();

        start = Clock::now();
        auto stored = load_vamana_snapshot(*rt, row.key, row.index_type);
        auto restored = restore_ann_index(**stored);
        const double restore_s = seconds_since(start);
        if (!restored) return state.SkipWithError(restored.error().to_string().c_str());
        loaded.reset();
        stored = std::optional<VamanaSnapshot>{};

        // A burst of remembers through the pack, each dropping the index.
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg::kg_pack_factory().create(rt->clone()));
        auto pack_owner = std::make_unique<memory::MemoryPack>(rt->clone());
        memory::MemoryPack* pack = pack_owner.get();
        settings.packs.push_back(std::move(pack_owner));
        auto registry = VerbRegistry::build(std::move(settings));
        if (!registry) return state.SkipWithError("registry");
        if (!ensure_ann(*rt, *pack->ann(), "local", model)) return state.SkipWithError("first load failed");
        const double rss_before = status_mb("VmRSS:");
        reset_peak_rss();
        for (int i = 0; i < 100; ++i) {
            auto r = pack->dispatch("memory.remember", {{"content", fmt::format("burst memory {} of the bench", i)}},
                                    *registry, DispatchContext{"local", default_actor()});
            if (!r) return state.SkipWithError(r.error().to_string().c_str());
        }
        start = Clock::now();
        pack->wait_for_background_work();
        const double reload_s = seconds_since(start);
        const double peak = status_mb("VmHWM:");
        if (!pack->ann()->has_index(ann_key("local", model)))
            return state.SkipWithError("index not loaded after the burst");

        state.counters["build_and_persist_s"] = build_and_persist;
        state.counters["build_s"] = build_s;
        state.counters["snapshot_mb"] = static_cast<double>(snapshot_bytes) / (1024.0 * 1024.0);
        state.counters["persist_s"] = persist_s;
        state.counters["restore_s"] = restore_s;
        state.counters["restore_ratio"] = restore_s / build_s;
        state.counters["burst_rss_mb"] = peak - rss_before;
        state.counters["reload_s"] = reload_s;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void ann_sizes(benchmark::internal::Benchmark* b) {
    const char* sizes = std::getenv("VANTU_BENCH_ANN_SIZES");
    if (sizes == nullptr || *sizes == '\0') {
        b->Arg(10'000)->Arg(100'000);
        return;
    }
    std::istringstream in(sizes);
    for (long n = 0; in >> n;) {
        b->Arg(n);
        if (in.peek() == ',') in.ignore();
    }
}

BENCHMARK(BM_MemoryAnn)->Apply(ann_sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
