// The memory pack's approximate-nearest-neighbour state shared by requests and
// background loads: the loaded indexes by (namespace, model) and the keys
// whose index is being loaded or rebuilt in the background.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantu/runtime/error.hpp"
#include "vantu/vamana/index.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::memory {

// (namespace text, embedding model name).
using MemoryAnnKey = std::pair<std::string, std::string>;

MemoryAnnKey memory_ann_key(std::string_view namespace_, std::string_view model);

// One loaded index over the memory notes of a namespace for one model; node n
// stands for the note `external_ids[n]`.
struct MemoryAnnIndex {
    VamanaIndex index;
    std::vector<std::string> external_ids;
    CorpusFingerprint fingerprint;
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

// Every lock is held for a few map operations only, never two at once.
class MemoryAnnState {
public:
    using IndexHandle = std::shared_ptr<const MemoryAnnIndex>;

    IndexHandle find(const MemoryAnnKey& key) const;
    bool has_index(const MemoryAnnKey& key) const;
    // Installs or replaces the index of the key.
    void install(MemoryAnnKey key, IndexHandle index);
    // Drops every loaded index of the namespace, whatever its model.
    void drop_namespace_indexes(std::string_view namespace_);

    bool is_warming(const MemoryAnnKey& key) const;
    // Marks the key as being warmed; false when it already was.
    bool mark_warming(const MemoryAnnKey& key);
    void unmark_warming(const MemoryAnnKey& key);
    // Clears the marks of every key of the namespace.
    void unmark_namespace(std::string_view namespace_);

private:
    mutable std::shared_mutex indexes_mutex_;
    std::map<MemoryAnnKey, IndexHandle> indexes_;
    mutable std::mutex warming_mutex_;
    std::set<MemoryAnnKey> warming_;
};

// Loads the (namespace, model) index from its stored snapshot, or builds and
// stores it, and installs it in the state. The namespace has been authorised.
using MemoryAnnLoader = std::function<std::expected<MemoryAnnOutcome, RuntimeError>(
    const Runtime& runtime, std::string_view namespace_, std::string_view model, MemoryAnnState& state)>;

// Body of one background load: authorises the namespace, runs the loader,
// logs the outcome and finally clears the key's warming mark. Without a
// loader only the mark is cleared.
void memory_ann_background_warm(const Runtime& runtime, const MemoryAnnLoader& loader,
                                const std::shared_ptr<MemoryAnnState>& state, const std::string& namespace_,
                                const std::string& model);

// Loads the index of every (namespace, model) pair that has memory vectors,
// one after another. Never fails; failed loads are logged.
void warm_memory_ann(const Runtime& runtime, const MemoryAnnLoader& loader, MemoryAnnState& state);

}  // namespace vantu::memory
