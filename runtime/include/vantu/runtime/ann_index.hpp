// Approximate-nearest-neighbour indexes over one field of the embedding
// models' vector tables: one in-memory graph per (namespace, embedding model),
// restored from its stored snapshot (`retrieval_snapshots`) while the corpus
// is unchanged, otherwise built from the vector table and stored again. The
// memory and knowledge packs each keep their own set, described by an
// `AnnProfile` (which field, which snapshot kind, what the loads log).
//
// Loaded indexes sit behind a reader-writer lock held for one search, one
// presence test or one change; warming marks (the background builds queued
// or running, at most one running plus one queued per key) behind a mutex;
// no operation holds both. Every invalidation bumps the generation of the
// namespace's keys, and a build or restore started under an older generation
// is discarded instead of installed. The corpus fingerprint is content-aware:
// a vector written again changes it, so a snapshot of an older corpus is
// never restored.
//
// Other processes write the same tables: a loaded index remembers what it
// was found to be made of (`AnnProvenance`), and `drop_stale_ann` drops it
// before a search once the stored corpus moved past it.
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
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/uuid.hpp"
#include "vantu/vamana/index.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace vantu {

class BackgroundWorker;

// One log event of the index machinery; an empty text is not logged.
struct AnnLogLine {
    LogLevel level = LogLevel::Debug;
    std::string_view text;
};

// What one pack's indexes cover and what their loads log.
struct AnnProfile {
    std::string_view kind;          // snapshot index type and key infix: "{namespace}::{kind}::{model}"
    std::string_view field;         // vector field of the corpus rows
    std::string_view subject_kind;  // substrate kind of the corpus rows; empty: any
    std::string_view label;         // prefix of statement labels ("{label}_corpus_scan")
    std::string_view log_target;
    std::string_view search_error;  // prefix of a failed search's text
    bool stamp_snapshots = false;   // created_at of a stored snapshot: now (else 0)
    // Fields of the load events: namespace and model; `error` for the failures.
    AnnLogLine loaded_snapshot;      // restored from the stored snapshot
    AnnLogLine stale_snapshot;       // fingerprints differ; rebuilding
    AnnLogLine undecodable;          // stored bytes are not a snapshot
    AnnLogLine corrupt_snapshot;     // the snapshot failed its restore; rebuilding
    AnnLogLine empty_corpus;         // no usable vector
    AnnLogLine discarded;            // corpus or generation changed during the build
    AnnLogLine built;                // with `vectors`
    AnnLogLine build_failed;         // scan or build failed
    AnnLogLine persist_failed;       // the built index could not be stored
    AnnLogLine background_done;      // a background load ended (with `status`)
    AnnLogLine background_failed;    // a background load failed
    AnnLogLine warmup_done;          // a load of the warm-up ended (with `status`)
    AnnLogLine warmup_failed;        // a load of the warm-up failed
    AnnLogLine invalidate_writer;    // no writer for the snapshot invalidation
    AnnLogLine invalidate_failed;    // the snapshot rows could not be deleted
    AnnLogLine invalidate_no_table;  // ... because there is no snapshot table
};

// (namespace text, embedding model name).
using AnnKey = std::pair<std::string, std::string>;

AnnKey ann_key(std::string_view namespace_, std::string_view model);

// Row key of a snapshot: "{namespace}::{kind}::{model}".
std::string ann_snapshot_key(const AnnProfile& profile, std::string_view namespace_, std::string_view model);

// One loaded index; node n stands for the subject `ids[n]`.
struct LoadedAnn {
    VamanaIndex index;
    std::vector<Uuid> ids;
};

struct AnnHit {
    Uuid id;
    float score = 0.0F;  // cosine similarity, floored at 0

    bool operator==(const AnnHit&) const = default;
};

// What loading one index came to.
struct AnnOutcome {
    enum class Kind : std::uint8_t { AlreadyLoaded, LoadedSnapshot, Built, EmptyCorpus, DiscardedStaleBuild };

    Kind kind = Kind::AlreadyLoaded;
    std::uint64_t vectors = 0;  // Built only

    // "AlreadyLoaded", "Built { vectors: 12 }", ...
    std::string debug() const;

    bool operator==(const AnnOutcome&) const = default;
};

class AnnState;

// A graph to install in place of a namespace's dropped ones.
struct AnnReplacement {
    AnnKey key;
    std::shared_ptr<const LoadedAnn> index;
    std::uint64_t generation = 0;                  // the key's generation before the graph's data was written
    std::optional<CorpusFingerprint> fingerprint;  // of the corpus the graph holds; set by `invalidate_ann_namespace`
};

// What a loaded index was last found to be made of.
struct AnnProvenance {
    std::optional<CorpusFingerprint> fingerprint;    // its corpus; none when unknown
    std::optional<std::uint64_t> commit_generation;  // the pool's, when last found current
    std::optional<std::int64_t> corpus_mark;         // highest vector row id of the model's table then
};

class AnnState {
public:
    using IndexHandle = std::shared_ptr<const LoadedAnn>;

    // `profile` must outlive the state.
    explicit AnnState(const AnnProfile& profile) : profile_(&profile) {}
    AnnState(const AnnState&) = delete;
    AnnState& operator=(const AnnState&) = delete;

    const AnnProfile& profile() const { return *profile_; }

    IndexHandle find(const AnnKey& key) const;
    bool has_index(const AnnKey& key) const;
    // Searches the key's index under the read lock; nothing when not loaded.
    std::optional<std::expected<std::vector<AnnHit>, RuntimeError>> search(const AnnKey& key,
                                                                           std::span<const float> query,
                                                                           std::size_t k) const;

    // The key's generation, read before a load starts.
    std::uint64_t generation(const AnnKey& key);
    // Installs (replacing) unless the key was invalidated since `generation`;
    // `fingerprint` is the corpus the index was made of.
    bool install_if_current(const AnnKey& key, IndexHandle index, std::uint64_t generation,
                            std::optional<CorpusFingerprint> fingerprint = std::nullopt);
    // The loaded index and what it was found to be made of; none when not loaded.
    std::optional<std::pair<IndexHandle, AnnProvenance>> provenance(const AnnKey& key) const;
    // Records that `index` was found current, unless another took its place.
    void confirm(const AnnKey& key, const IndexHandle& index, AnnProvenance provenance);
    // Drops `index`, unless another took its place.
    void evict_if(const AnnKey& key, const IndexHandle& index);
    // Drops the key's index.
    void evict(const AnnKey& key);
    // Drops every index of the namespace and bumps its keys' generations. A
    // build running meanwhile is discarded; its warming mark stays until it
    // ends, and a warm asked for meanwhile runs after it. `replacement` (of
    // the namespace) is installed in the same step unless its key was
    // invalidated since its generation.
    void invalidate_namespace(std::string_view namespace_, const AnnReplacement* replacement = nullptr);

    // A background build of the key is queued or running.
    bool is_warming(const AnnKey& key) const;
    // Asks for a background build: true when the caller must queue one; when
    // one is running, a second run is noted instead (false).
    bool request_warm(const AnnKey& key);
    // The queued build starts.
    void begin_warm(const AnnKey& key);
    // The running build ended: true when a second run was asked for meanwhile
    // (the key stays marked and the caller queues it), else the mark goes.
    bool finish_warm(const AnnKey& key);

    // Has the snapshots of the indexes built for this state stored by a job
    // on `worker`: a read does not wait for the writer, and the job waits its
    // turn for it as a request does. A store that fails for a reason that
    // may pass (the database busy, a wait for the writer that ran out) is
    // tried again while the index stays installed. The worker must outlive
    // the state's loads; set before the first.
    void store_snapshots_on(BackgroundWorker& worker) { snapshot_worker_ = &worker; }
    BackgroundWorker* snapshot_worker() const { return snapshot_worker_; }

private:
    enum class Warm : std::uint8_t { Queued, Running, RunningAgain };

    const AnnProfile* profile_;
    mutable std::shared_mutex indexes_mutex_;
    std::map<AnnKey, IndexHandle> indexes_;
    std::map<AnnKey, AnnProvenance> provenances_;  // of the loaded indexes
    std::map<AnnKey, std::uint64_t> generations_;
    mutable std::mutex warming_mutex_;
    std::map<AnnKey, Warm> warming_;
    BackgroundWorker* snapshot_worker_ = nullptr;
};

// Normalises the rows to unit length (rows of norm at most 1e-8 stay) and
// builds the graph (degree 64, list 128, alpha 1.2).
std::expected<LoadedAnn, RuntimeError> build_ann_index(std::vector<float> vectors, std::size_t dimension,
                                                       std::vector<Uuid> ids);
std::expected<LoadedAnn, RuntimeError> restore_ann_index(const VamanaSnapshot& snapshot);
// The nearest subjects, nearest first, scored 1 - d/2 (0 when d >= 2); the
// query is normalised like the rows. A failure's text starts with the
// pack's `search_error`.
std::expected<std::vector<AnnHit>, RuntimeError> search_ann_index(const AnnProfile& profile, const LoadedAnn& loaded,
                                                                  std::span<const float> query, std::size_t k);

// The live corpus of (namespace, model): count and dimension of its vectors
// and a digest of their rows; nothing when it cannot be read.
std::optional<CorpusFingerprint> ann_fingerprint(const Runtime& runtime, const AnnProfile& profile,
                                                 std::string_view namespace_, std::string_view model);

// Stores the index's snapshot under (namespace, model) with the fingerprint,
// in one write unit of the runtime, unless the stored corpus (read in that
// unit) is no longer the fingerprint's: then nothing is written.
std::expected<void, RuntimeError> persist_ann_snapshot(const Runtime& runtime, const AnnProfile& profile,
                                                       const LoadedAnn& loaded, std::string_view namespace_,
                                                       std::string_view model, const CorpusFingerprint& fingerprint);

// Loads the key's index from its snapshot when the fingerprints match, else
// builds it from the vector table, installs it and stores its snapshot: on
// the state's snapshot worker when it has one (see
// AnnState::store_snapshots_on), else on this thread, a failure logged. A
// build is discarded when the corpus or the key's generation changed while
// it ran. `after_build` runs between the build and those checks (tests use it
// to change the corpus at that moment).
std::expected<AnnOutcome, RuntimeError> ensure_ann(const Runtime& runtime, AnnState& state, std::string_view namespace_,
                                                   std::string_view model,
                                                   const std::function<void()>& after_build = {});

// Loads or builds one index; packs use `ensure_ann`, tests may stand in their own.
using AnnLoader = std::function<std::expected<AnnOutcome, RuntimeError>(
    const Runtime& runtime, std::string_view namespace_, std::string_view model, AnnState& state)>;

// `ensure_ann` as a loader.
AnnLoader default_ann_loader();

// Body of one background load: authorises the namespace, runs the loader and
// logs the outcome.
void ann_background_warm(const Runtime& runtime, const AnnLoader& loader, AnnState& state,
                         const std::string& namespace_, const std::string& model);

// Queues the background load of the key on `worker` unless it is loaded;
// while one runs for the key, one more run is noted instead, so a key never
// has more than one build running and one queued. The worker, the loader
// and the state must outlive the worker's jobs; the jobs join no write scope
// and read under a read turn of the pool's gate, as a request's reads do. A
// runtime bound to a write scope queues the load once the scope commits (not
// at all when it rolls back), so that the load reads the scope's writes.
void schedule_ann_warm(BackgroundWorker& worker, const Runtime& runtime, const AnnLoader& loader, AnnState& state,
                       AnnKey key);

// Loads, one after another, the index of every (namespace, model) pair that
// has corpus vectors in a registered model's table. Never fails; failed
// loads are logged.
void warm_ann_with_vectors(const Runtime& runtime, const AnnLoader& loader, AnnState& state);

// Loads, one after another, the index of every stored snapshot of the pack's
// kind whose key names a valid, authorised namespace and a model. Never
// fails; failed loads are logged.
void warm_ann_from_snapshots(const Runtime& runtime, const AnnLoader& loader, AnnState& state);

// Deletes the namespace's stored snapshots of every model by exact key
// prefix, in the runtime's write scope when it has one. Failures are logged,
// never returned.
void delete_ann_snapshots(const Runtime& runtime, const AnnProfile& profile, std::string_view namespace_);

// Drops the loaded index of (namespace, model) when the stored corpus is no
// longer the one it was made of, whichever process wrote it; the next search
// loads it again. Looks at the stored data only after a commit (the pool's
// commit generation moved): first the model table's highest vector row id,
// then, when that moved, the corpus fingerprint (an index installed without
// one takes the first it meets). A failed look keeps the index.
void drop_stale_ann(const Runtime& runtime, AnnState& state, std::string_view namespace_, std::string_view model);

// `AnnState::invalidate_namespace` once the runtime's writes are committed:
// at once without a write scope, after the scope's commit otherwise (not at
// all when it rolls back), so that no graph of the data before the writes
// outlives them. A replacement's fingerprint is read now, through the
// runtime's write scope.
void invalidate_ann_namespace(const Runtime& runtime, AnnState& state, std::string_view namespace_,
                              std::optional<AnnReplacement> replacement = std::nullopt);

}  // namespace vantu
