// The memory pack "memory": memory notes with salience, decay, a memory type
// and tags, stored by `memory.remember` and ranked by `memory.recall`. The
// pack object owns what recall shares between requests: the loaded ANN
// indexes, a cache of query embeddings and the recall configuration.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "vantu/pack_memory/ann_state.hpp"
#include "vantu/pack_memory/query_cache.hpp"
#include "vantu/pack_memory/recall_config.hpp"
#include "vantu/runtime/background_worker.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::memory {

class RecallWorkers;

// The seven verbs in table order: the two public verbs, then the five
// internal stages of recall.
std::span<const VerbDef> memory_verbs();

class MemoryPack final : public Pack {
public:
    // `loader` loads or builds one ANN index (by default `ensure_ann`).
    explicit MemoryPack(Runtime runtime, AnnLoader loader = default_ann_loader());
    // Waits for a running background load; pending ones are dropped.
    ~MemoryPack() override;

    std::string_view name() const override { return "memory"; }
    std::span<const std::string_view> note_kinds() const override;
    std::span<const VerbDef> verbs() const override { return memory_verbs(); }
    std::span<const std::string_view> requires_() const override;
    SchemaPlan schema_plan() const override;
    void warmup() const override;

    const Runtime& runtime() const override { return runtime_; }
    const std::shared_ptr<AnnState>& ann() const { return ann_; }
    QueryEmbeddingCache& query_embeddings() const { return *query_embeddings_; }
    // Threads that run the vector side of recalls.
    RecallWorkers& recall_workers() const { return *recall_workers_; }
    // A copy of the pack's recall configuration.
    RecallConfig recall_config() const;

    // Queues the background load of one (namespace, model) index unless it is
    // loaded; while one runs for the key, one more run is noted instead, so a
    // key never has more than one build running and one queued.
    void schedule_memory_ann_warm(std::string_view namespace_, std::string_view model) const;
    // Blocks until no background load is queued or running.
    void wait_for_background_work() const;

private:
    Runtime runtime_;
    std::shared_ptr<AnnState> ann_;
    std::shared_ptr<QueryEmbeddingCache> query_embeddings_;
    mutable std::mutex config_mutex_;
    RecallConfig config_;
    AnnLoader loader_;
    // Last, so that they are stopped before the rest goes.
    std::unique_ptr<RecallWorkers> recall_workers_;
    std::unique_ptr<BackgroundWorker> worker_;
};

const PackFactory& memory_pack_factory();
// Adds the memory factory to the process-wide registration list (once).
void register_memory_pack();

}  // namespace vantu::memory
