// The memory pack's approximate-nearest-neighbour indexes: one in-memory
// graph per (namespace, embedding model) over the `note.content` vectors of
// that namespace's notes, restored from its stored snapshot while the corpus
// is unchanged, otherwise built from the vector table and stored again.
//
// Loaded indexes sit behind a reader-writer lock held for one search, one
// presence test or one change; warming marks (the background builds queued
// or running, at most one running plus one queued per key) behind a mutex;
// no operation holds both. Every invalidation bumps the generation of the
// namespace's keys, and a build or restore started under an older generation
// is discarded instead of installed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"
#include "vantu/vamana/index.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::memory {

// (namespace text, embedding model name).
using MemoryAnnKey = std::pair<std::string, std::string>;

MemoryAnnKey memory_ann_key(std::string_view namespace_, std::string_view model);

// One loaded index; node n stands for the note `ids[n]`.
struct LoadedMemoryAnn {
    VamanaIndex index;
    std::vector<Uuid> ids;
};

struct MemoryAnnHit {
    Uuid id;
    float score = 0.0F;  // cosine similarity, floored at 0

    bool operator==(const MemoryAnnHit&) const = default;
};

// What loading one index came to.
struct MemoryAnnOutcome {
    enum class Kind : std::uint8_t { AlreadyLoaded, LoadedSnapshot, Built, EmptyCorpus, DiscardedStaleBuild };

    Kind kind = Kind::AlreadyLoaded;
    std::uint64_t vectors = 0;  // Built only

    // "AlreadyLoaded", "Built { vectors: 12 }", ...
    std::string debug() const;

    bool operator==(const MemoryAnnOutcome&) const = default;
};

class MemoryAnnState {
public:
    using IndexHandle = std::shared_ptr<const LoadedMemoryAnn>;

    IndexHandle find(const MemoryAnnKey& key) const;
    bool has_index(const MemoryAnnKey& key) const;
    // Searches the key's index under the read lock; nothing when not loaded.
    std::optional<std::expected<std::vector<MemoryAnnHit>, RuntimeError>> search(const MemoryAnnKey& key,
                                                                                 std::span<const float> query,
                                                                                 std::size_t k) const;

    // The key's generation, read before a load starts.
    std::uint64_t generation(const MemoryAnnKey& key);
    // Installs (replacing) unless the key was invalidated since `generation`.
    bool install_if_current(const MemoryAnnKey& key, IndexHandle index, std::uint64_t generation);
    // Drops the key's index.
    void evict(const MemoryAnnKey& key);
    // Drops every index of the namespace and bumps its keys' generations.
    void invalidate_namespace(std::string_view namespace_);

    // A background build of the key is queued or running.
    bool is_warming(const MemoryAnnKey& key) const;
    // Asks for a background build: true when the caller must queue one; when
    // one is running, a second run is noted instead (false).
    bool request_warm(const MemoryAnnKey& key);
    // The queued build starts.
    void begin_warm(const MemoryAnnKey& key);
    // The running build ended: true when a second run was asked for meanwhile
    // (the key stays marked and the caller queues it), else the mark goes.
    bool finish_warm(const MemoryAnnKey& key);

private:
    enum class Warm : std::uint8_t { Queued, Running, RunningAgain };

    mutable std::shared_mutex indexes_mutex_;
    std::map<MemoryAnnKey, IndexHandle> indexes_;
    std::map<MemoryAnnKey, std::uint64_t> generations_;
    mutable std::mutex warming_mutex_;
    std::map<MemoryAnnKey, Warm> warming_;
};

// Row key of a memory snapshot: "{namespace}::memory_vamana::{model}".
std::string memory_snapshot_key(std::string_view namespace_, std::string_view model);
inline constexpr std::string_view kMemorySnapshotIndexType = "memory_vamana";

// Normalises the rows to unit length (rows of norm at most 1e-8 stay) and
// builds the graph (degree 64, list 128, alpha 1.2).
std::expected<LoadedMemoryAnn, RuntimeError> build_memory_ann(std::vector<float> vectors, std::size_t dimension,
                                                              std::vector<Uuid> ids);
std::expected<LoadedMemoryAnn, RuntimeError> restore_memory_ann(const VamanaSnapshot& snapshot);
// The nearest notes, nearest first, scored 1 - d/2 (0 when d >= 2).
std::expected<std::vector<MemoryAnnHit>, RuntimeError> search_memory_ann_index(const LoadedMemoryAnn& loaded,
                                                                               std::span<const float> query,
                                                                               std::size_t k);

// The live corpus of (namespace, model): count and dimension of its note
// vectors and a digest of their rows; nothing when it cannot be read.
std::optional<CorpusFingerprint> memory_ann_fingerprint(const Runtime& runtime, std::string_view namespace_,
                                                        std::string_view model);

// Loads the key's index from its snapshot when the fingerprints match, else
// builds it from the vector table, stores its snapshot and installs it. A
// build is discarded when the corpus or the key's generation changed while
// it ran. `after_build` runs between the build and those checks (tests use it
// to change the corpus at that moment).
std::expected<MemoryAnnOutcome, RuntimeError> ensure_memory_ann(const Runtime& runtime, MemoryAnnState& state,
                                                                std::string_view namespace_, std::string_view model,
                                                                const std::function<void()>& after_build = {});

// Loads or builds one index; the pack uses `ensure_memory_ann`, tests may
// stand in their own.
using MemoryAnnLoader = std::function<std::expected<MemoryAnnOutcome, RuntimeError>(
    const Runtime& runtime, std::string_view namespace_, std::string_view model, MemoryAnnState& state)>;

// Body of one background load: authorises the namespace, runs the loader and
// logs the outcome.
void memory_ann_background_warm(const Runtime& runtime, const MemoryAnnLoader& loader, MemoryAnnState& state,
                                const std::string& namespace_, const std::string& model);

// Loads the index of every (namespace, model) pair that has memory vectors,
// one after another. Never fails; failed loads are logged.
void warm_memory_ann(const Runtime& runtime, const MemoryAnnLoader& loader, MemoryAnnState& state);

}  // namespace vantu::memory
