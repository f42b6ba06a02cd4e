// The knowledge pack's approximate-nearest-neighbour indexes: one in-memory
// graph per (namespace, embedding model) over the atom vectors (field
// "knowledge.atom") of that model, loaded in the background on first use
// from its stored snapshot (index type "vamana") or built from the vector
// table, by the runtime's index machinery (vantu/runtime/ann_index.hpp).
//
// Loads run one at a time on the pack's background worker; a key has at most
// one load running and one queued. The worker also stores the snapshots of the
// graphs built, each waiting its turn for the writer. The index verb drops a namespace's graphs
// and snapshots and bumps the generation of its keys, so that a graph built
// before the call is never installed after it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantu/pack_knowledge/hits.hpp"
#include "vantu/runtime/ann_index.hpp"
#include "vantu/runtime/background_worker.hpp"

namespace vantu::knowledge {

// Atom vectors of any substrate kind. Events left out are not logged: a graph
// restored, built or discarded, an empty corpus, snapshot bytes that do not
// decode (rebuilt silently), a missing snapshot table.
inline constexpr AnnProfile kKnowledgeAnn{
    .kind = "vamana",
    .field = "knowledge.atom",
    .label = "vamana",
    .log_target = "vantu_pack_knowledge::knowledge::vamana",
    .search_error = "vamana ANN search: ",
    .stamp_snapshots = true,
    .stale_snapshot = {LogLevel::Info, "stale Vamana snapshot rejected (fingerprint mismatch); rebuilding"},
    .corrupt_snapshot = {LogLevel::Warn, "corrupt Vamana snapshot; rebuilding"},
    .build_failed = {LogLevel::Warn, "failed to rebuild Vamana ANN index"},
    .persist_failed = {LogLevel::Error, "failed to persist Vamana snapshot after rebuild"},
    .invalidate_writer = {LogLevel::Warn, "failed to open writer for Vamana snapshot invalidation"},
    .invalidate_failed = {LogLevel::Warn, "failed to invalidate Vamana snapshot"},
};

// Loaded graphs, the keys being loaded and the worker that loads them,
// shared by the pack and its background work.
class KnowledgeAnn {
public:
    // `loader` loads or builds one graph (by default `ensure_ann`).
    explicit KnowledgeAnn(AnnLoader loader = default_ann_loader());
    // Stops the background work first: queued jobs are dropped, a running
    // one is waited for.
    ~KnowledgeAnn();
    KnowledgeAnn(const KnowledgeAnn&) = delete;
    KnowledgeAnn& operator=(const KnowledgeAnn&) = delete;

    AnnState& state() { return state_; }
    const AnnState& state() const { return state_; }
    const AnnLoader& loader() const { return loader_; }
    BackgroundWorker& worker() { return worker_; }

    // Blocks until no background work is queued or running.
    void wait_for_background_work() { worker_.wait_idle(); }

private:
    AnnState state_{kKnowledgeAnn};
    AnnLoader loader_;
    BackgroundWorker worker_;  // last, so that it stops before the rest goes
};

// Starts loading the graph of (namespace, default model) in the background
// unless it is loaded or loading; does nothing without a default model.
void ensure_vamana_warming(const Runtime& runtime, std::string_view ns, KnowledgeAnn& ann);

// The `k` atoms nearest to `query` in the loaded graph of (namespace, model),
// nearest first. Nothing when no graph is loaded; empty when the search
// failed (logged).
std::optional<std::vector<KnowledgeAnnHit>> ann_query(const KnowledgeAnn& ann, std::string_view ns,
                                                      std::string_view model, std::span<const float> query,
                                                      std::size_t k);

}  // namespace vantu::knowledge
