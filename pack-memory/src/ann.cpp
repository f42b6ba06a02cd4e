/*
 * Builds, caches and searches approximate nearest-neighbour indexes over the vectors of memory
 * notes, one per namespace and embedding model. Loading first tries the stored snapshot, accepted
 * only while its fingerprint equals that of the live rows; otherwise it scans the vector table,
 * builds an index and stores a snapshot. Loaded indexes share one lock with a generation number
 * per key. A loader must read the generation before it reads rows and hand it back on installing,
 * so that a build overtaken by an invalidation is thrown away. Separate warm states merge repeated
 * requests for one key.
 */
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_memory/ann_state.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/runtime/vamana_snapshots.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"

namespace vantu::memory {

namespace {

constexpr std::string_view kAnnLogTarget = "vantu_pack_memory::ann";

RuntimeError ann_internal(std::string text) { return RuntimeError::internal(std::move(text)); }

// Scales a row to unit length unless its norm is at most 1e-8.
void normalise_ann_row(std::span<float> row) {
    float sum = 0.0F;
    for (float x : row) sum += x * x;
    const float norm = std::sqrt(sum);
    // The negated test also stops on a NaN norm, which a plain "norm <= 1e-8" would let through. A
    // row (3, 4) has norm 5 and becomes (0.6, 0.8).
    if (!(norm > 1e-8F)) return;
    for (float& x : row) x /= norm;
}

// A table name cannot be a bound parameter, so this text is formatted into the SQL, while the
// model name is bound where it is compared.
std::string ann_vec_table(std::string_view model) { return "vec_" + vec_table_suffix(model); }

// The namespaces that hold memory-note vectors of the model, as stored texts;
// nothing when the model's table cannot be read.
std::vector<std::string> namespaces_with_vectors(const Runtime& runtime, const std::string& model) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return {};
    auto rows = (*reader)->query_all(SqlStatement{
        fmt::format("SELECT DISTINCT namespace FROM {} WHERE embedding_model = ?1 AND kind = 'note' AND field = "
                    "'note.content'",
                    ann_vec_table(model)),
        {SqlValue::text(model)},
        std::string("memory_ann_warm_namespaces")});
    if (!rows) return {};
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        const SqlValue* value = row.get("namespace");
        if (value == nullptr || value->as_text() == nullptr) continue;
        out.push_back(*value->as_text());
    }
    return out;
}

void log_ann_load(const std::expected<MemoryAnnOutcome, RuntimeError>& outcome, std::string_view done,
                  std::string_view failed, const std::string& namespace_, const std::string& model) {
    if (outcome)
        log_debug(kAnnLogTarget, done, {{"status", outcome->debug()}, {"namespace", namespace_}, {"model", model}});
    else
        log_warn(kAnnLogTarget, failed,
                 {{"error", outcome.error().to_string()}, {"namespace", namespace_}, {"model", model}});
}

// The kept rows of the corpus scan: ids in subject order and their vectors.
struct AnnCorpus {
    // Parallel to vectors: with dimension 4, ids[2] owns the floats 8 to 11.
    std::vector<Uuid> ids;
    std::vector<float> vectors;
    std::size_t dimension = 0;
};

// Nothing when there is no usable vector.
std::expected<std::optional<AnnCorpus>, RuntimeError> scan_memory_ann_corpus(const Runtime& runtime,
                                                                             std::string_view namespace_,
                                                                             std::string_view model) {
    auto store = runtime.vector_store_for_model_name(namespace_, model);
    // A model without a usable store counts as an empty corpus, not as a failure; errors from the
    // statistics, the reader or the query are passed up.
    if (!store) return std::optional<AnnCorpus>{};
    auto stats = (*store)->vec_stats();
    if (!stats) return std::unexpected(ann_internal(stats.error().to_string()));
    if (stats->count == 0 || stats->dimensions == 0) return std::optional<AnnCorpus>{};
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(ann_internal(reader.error().to_string()));
    auto rows = (*reader)->query_all(SqlStatement{
        fmt::format("SELECT subject_id, embedding FROM {} WHERE namespace = ?1 AND embedding_model = ?2 AND kind = "
                    "'note' AND field = 'note.content' ORDER BY subject_id",
                    ann_vec_table(model)),
        {SqlValue::text(std::string(namespace_)), SqlValue::text(std::string(model))},
        std::string("memory_ann_corpus_scan")});
    if (!rows) return std::unexpected(ann_internal(rows.error().to_string()));
    AnnCorpus corpus;
    corpus.dimension = stats->dimensions;
    corpus.ids.reserve(rows->size());
    corpus.vectors.reserve(rows->size() * corpus.dimension);
    for (auto& row : *rows) {
        const SqlValue* subject = row.get("subject_id");
        const SqlValue* embedding = row.get("embedding");
        if (subject == nullptr || subject->as_text() == nullptr || embedding == nullptr ||
            embedding->as_blob() == nullptr)
            continue;
        auto id = parse_uuid(*subject->as_text());
        const SqlBlob& blob = *embedding->as_blob();
        // The copy below writes exactly one row of floats, so a blob of another length must be
        // skipped: with dimension 384 only 1536 bytes pass. Ids and vectors are appended after all
        // the checks, which keeps the two lists in step.
        if (!id || blob.size() != corpus.dimension * sizeof(float)) continue;
        corpus.ids.push_back(*id);
        const std::size_t at = corpus.vectors.size();
        corpus.vectors.resize(at + corpus.dimension);
        std::memcpy(corpus.vectors.data() + at, blob.data(), blob.size());
        row.columns.clear();  // the blob is copied; let it go
    }
    // Rows may have been found but all skipped; build_memory_ann would refuse such a corpus with
    // an error, so it is reported as nothing to build.
    if (corpus.ids.empty()) return std::optional<AnnCorpus>{};
    return std::optional<AnnCorpus>(std::move(corpus));
}

// A digest of the corpus rows: their largest and summed row numbers in the
// vector table's row-id table, whose numbers are never reused, so a vector
// written again (or one deleted and another added) changes the digest.
std::optional<std::uint64_t> ann_content_digest(std::int64_t max_rowid, std::int64_t sum_rowid) {
    // Stored snapshots carry this digest in their fingerprint, so changing a constant or a step
    // here makes them look stale and forces a rebuild.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint64_t part : {static_cast<std::uint64_t>(max_rowid), static_cast<std::uint64_t>(sum_rowid)}) {
        // The parts go in one after the other, so their order counts. The multiplication wraps
        // modulo 2^64 and carries bits only upwards; the shift brings high bits back down.
        h ^= part;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    return h;
}

}  // namespace

// The namespace must come first, because invalidate_namespace compares the first half of the key.
MemoryAnnKey memory_ann_key(std::string_view namespace_, std::string_view model) {
    return {std::string(namespace_), std::string(model)};
}

std::string memory_snapshot_key(std::string_view namespace_, std::string_view model) {
    return retrieval_snapshot_key(namespace_, kMemorySnapshotIndexType, model);
}

std::string MemoryAnnOutcome::debug() const {
    switch (kind) {
        case Kind::AlreadyLoaded: return "AlreadyLoaded";
        case Kind::LoadedSnapshot: return "LoadedSnapshot";
        // Doubled braces are fmt's escape for single ones: 42 vectors give "Built { vectors: 42
        // }".
        case Kind::Built: return fmt::format("Built {{ vectors: {} }}", vectors);
        case Kind::EmptyCorpus: return "EmptyCorpus";
        case Kind::DiscardedStaleBuild: return "DiscardedStaleBuild";
    }
    return "AlreadyLoaded";
}

// ---- state ----

MemoryAnnState::IndexHandle MemoryAnnState::find(const MemoryAnnKey& key) const {
    // The returned handle shares ownership, so the index stays alive for the caller even if it is
    // evicted or replaced once the lock is released.
    std::shared_lock lock(indexes_mutex_);
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : it->second;
}

bool MemoryAnnState::has_index(const MemoryAnnKey& key) const {
    std::shared_lock lock(indexes_mutex_);
    return indexes_.contains(key);
}

std::optional<std::expected<std::vector<MemoryAnnHit>, RuntimeError>> MemoryAnnState::search(
    const MemoryAnnKey& key, std::span<const float> query, std::size_t k) const {
    // The lock is held for the whole search: other searches run alongside, but installing,
    // evicting and invalidating wait for it. The outer optional tells a missing index from a
    // search that failed.
    std::shared_lock lock(indexes_mutex_);
    auto it = indexes_.find(key);
    if (it == indexes_.end()) return std::nullopt;
    return search_memory_ann_index(*it->second, query, k);
}

std::uint64_t MemoryAnnState::generation(const MemoryAnnKey& key) {
    // Exclusive, because operator[] may insert. That insertion matters: invalidate_namespace
    // raises only numbers already present, so a key must be registered here before its rows are
    // read, or a change during its first build would go unnoticed.
    std::unique_lock lock(indexes_mutex_);
    return generations_[key];
}

bool MemoryAnnState::install_if_current(const MemoryAnnKey& key, IndexHandle index, std::uint64_t generation) {
    std::unique_lock lock(indexes_mutex_);
    // Comparison and replacement happen under one lock, so no invalidation can fall between them.
    // A loader that read 0 and was overtaken by one invalidation finds 1 here, and its index is
    // dropped.
    if (generations_[key] != generation) return false;
    indexes_[key] = std::move(index);
    return true;
}

// Leaves the generation alone, so a build already under way may still be installed;
// invalidate_namespace also refuses that build.
void MemoryAnnState::evict(const MemoryAnnKey& key) {
    std::unique_lock lock(indexes_mutex_);
    indexes_.erase(key);
}

void MemoryAnnState::invalidate_namespace(std::string_view namespace_) {
    std::unique_lock lock(indexes_mutex_);
    for (auto it = indexes_.begin(); it != indexes_.end();)
        it = it->first.first == namespace_ ? indexes_.erase(it) : std::next(it);
    // Raised even for keys without an index, since a build for such a key may be working on rows
    // read before the change.
    for (auto& [key, generation] : generations_)
        if (key.first == namespace_) ++generation;
}

bool MemoryAnnState::is_warming(const MemoryAnnKey& key) const {
    std::lock_guard lock(warming_mutex_);
    return warming_.contains(key);
}

// True tells the caller to queue a warm. A key still Queued needs no further mark, as its run has
// yet to begin, whereas a Running one may already have read its rows and is marked to run again.
bool MemoryAnnState::request_warm(const MemoryAnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    auto [it, inserted] = warming_.try_emplace(key, Warm::Queued);
    if (inserted) return true;
    if (it->second == Warm::Running) it->second = Warm::RunningAgain;
    return false;
}

// Overwrites whatever state is there, so it belongs at the start of a run, before the rows are
// read; called later, it would wipe out a RunningAgain mark.
void MemoryAnnState::begin_warm(const MemoryAnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    warming_[key] = Warm::Running;
}

// True asks the caller for another run. For example, request_warm gives Queued, begin_warm Running
// and a second request RunningAgain; finish_warm then returns to Queued and answers true. After
// another begin_warm, the next finish erases the key and answers false.
bool MemoryAnnState::finish_warm(const MemoryAnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    auto it = warming_.find(key);
    if (it == warming_.end()) return false;
    if (it->second == Warm::RunningAgain) {
        it->second = Warm::Queued;
        return true;
    }
    warming_.erase(it);
    return false;
}

// ---- build, restore, search ----

std::expected<LoadedMemoryAnn, RuntimeError> build_memory_ann(std::vector<float> vectors, std::size_t dimension,
                                                              std::vector<Uuid> ids) {
    if (dimension == 0) return std::unexpected(ann_internal("dimension must be > 0"));
    if (vectors.empty() || ids.empty()) return std::unexpected(ann_internal("no vectors to build ANN index from"));
    // Whole rows only: 10 floats of dimension 4 give 2 rows, and the last 2 floats are neither
    // normalised nor passed to the index.
    const std::size_t rows = vectors.size() / dimension;
    // Search results name rows by position and are turned into ids by that position, so there must
    // be one id per row.
    if (ids.size() != rows)
        return std::unexpected(ann_internal(fmt::format("id_map length {} != vector count {}", ids.size(), rows)));
    for (std::size_t r = 0; r < rows; ++r)
        normalise_ann_row(std::span<float>(vectors).subspan(r * dimension, dimension));
    const VamanaParams params{dimension, 64, 128, 1.2};
    auto index = VamanaIndex::build(std::span<const float>(vectors.data(), rows * dimension), params);
    if (!index) return std::unexpected(ann_internal(index.error().to_string()));
    return LoadedMemoryAnn{std::move(*index), std::move(ids)};
}

// One unreadable id fails the whole restore, because leaving it out would shift the later ids
// against the positions in the index. ensure_memory_ann answers a failure by rebuilding.
std::expected<LoadedMemoryAnn, RuntimeError> restore_memory_ann(const VamanaSnapshot& snapshot) {
    std::vector<Uuid> ids;
    ids.reserve(snapshot.external_ids.size());
    for (const std::string& text : snapshot.external_ids) {
        auto id = parse_uuid(text);
        if (!id) return std::unexpected(ann_internal(fmt::format("bad UUID {}: {}", text, id.error().to_string())));
        ids.push_back(*id);
    }
    auto index = VamanaIndex::from_snapshot(snapshot);
    if (!index) return std::unexpected(ann_internal("snapshot restore: " + index.error().to_string()));
    return LoadedMemoryAnn{std::move(*index), std::move(ids)};
}

std::expected<std::vector<MemoryAnnHit>, RuntimeError> search_memory_ann_index(const LoadedMemoryAnn& loaded,
                                                                               std::span<const float> query,
                                                                               std::size_t k) {
    // The indexed rows were scaled to unit length, so the query must be too; a copy is scaled
    // because the caller's span is read-only.
    std::vector<float> unit(query.begin(), query.end());
    normalise_ann_row(unit);
    auto found = loaded.index.search(unit, k);
    if (!found) return std::unexpected(ann_internal("memory ANN search: " + found.error().to_string()));
    std::vector<MemoryAnnHit> out;
    out.reserve(found->size());
    for (const VamanaNeighbor& n : *found) {
        // A position past the id list has no note to name and is skipped, so the result can be
        // shorter than what the index found.
        if (n.id >= loaded.ids.size()) continue;
        // Turns distance into similarity: 0 gives 1, 0.4 gives 0.8, and 2 or more gives 0. For
        // unit vectors at squared Euclidean distance d, 1 - d / 2 is their cosine. A negative
        // distance counts as 0, so that no hit exceeds 1.
        const float d = n.distance > 0.0F ? n.distance : 0.0F;
        out.push_back({loaded.ids[n.id], std::max(0.0F, 1.0F - d / 2.0F)});
    }
    return out;
}

// ---- loading ----

std::optional<CorpusFingerprint> memory_ann_fingerprint(const Runtime& runtime, std::string_view namespace_,
                                                        std::string_view model) {
    auto store = runtime.vector_store_for_model_name(namespace_, model);
    // An empty result means that the corpus cannot be judged; ensure_memory_ann then neither
    // accepts a stored snapshot nor stores a new one.
    if (!store) return std::nullopt;
    auto stats = (*store)->vec_stats();
    if (!stats) return std::nullopt;
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::nullopt;
    auto rows = (*reader)->query_all(SqlStatement{
        // The count alone would miss a rewritten vector. With row numbers 5 and 7 the largest is 7
        // and the sum 12; if row 5 is written again as 8, the count stays 2 but the others become
        // 8 and 15. TOTAL yields a float even without rows, where SQLite's SUM would give null and
        // can fail on integer overflow.
        fmt::format("SELECT COUNT(*) AS n, MAX(r.rowid) AS r, TOTAL(r.rowid) AS s FROM {0} v JOIN {0}_rowids r ON "
                    "r.id = v.subject_id WHERE v.namespace = ?1 AND v.embedding_model = ?2 AND v.kind = 'note' AND "
                    "v.field = 'note.content'",
                    ann_vec_table(model)),
        {SqlValue::text(std::string(namespace_)), SqlValue::text(std::string(model))},
        std::string("memory_ann_fingerprint")});
    if (!rows || rows->empty()) return std::nullopt;
    const SqlValue* n = rows->front().get("n");
    if (n == nullptr || n->as_integer() == nullptr || *n->as_integer() < 0) return std::nullopt;
    const SqlValue* r = rows->front().get("r");
    const SqlValue* s = rows->front().get("s");
    // MAX over no rows is null and becomes 0 here, so an empty corpus still has a fingerprint.
    const std::int64_t max_rowid = r != nullptr && r->as_integer() != nullptr ? *r->as_integer() : 0;
    const std::int64_t sum_rowid =
        s != nullptr && s->as_float() != nullptr ? static_cast<std::int64_t>(*s->as_float()) : 0;
    return CorpusFingerprint{static_cast<std::uint64_t>(*n->as_integer()), stats->dimensions,
                             ann_content_digest(max_rowid, sum_rowid)};
}

std::expected<MemoryAnnOutcome, RuntimeError> ensure_memory_ann(const Runtime& runtime, MemoryAnnState& state,
                                                                std::string_view namespace_, std::string_view model,
                                                                const std::function<void()>& after_build) {
    using Kind = MemoryAnnOutcome::Kind;
    if (model.empty()) return MemoryAnnOutcome{Kind::EmptyCorpus};
    const MemoryAnnKey key = memory_ann_key(namespace_, model);
    if (state.has_index(key)) return MemoryAnnOutcome{Kind::AlreadyLoaded};
    // Must come before the snapshot, the fingerprints and the corpus are read: an invalidation
    // after this point makes the installs below fail.
    const std::uint64_t generation = state.generation(key);
    const std::string ns(namespace_);
    const std::string model_name(model);
    auto discarded = [&] {
        log_debug(kAnnLogTarget, "memory ANN corpus mutated during build; discarding",
                  {{"namespace", ns}, {"model", model_name}});
        return MemoryAnnOutcome{Kind::DiscardedStaleBuild};
    };

    const std::string snapshot_key = memory_snapshot_key(namespace_, model);
    auto stored = load_vamana_snapshot(runtime, snapshot_key, kMemorySnapshotIndexType);
    // A snapshot that cannot be read is not fatal; the index is rebuilt from the rows.
    if (!stored) log_warn(kAnnLogTarget, "corrupt memory Vamana snapshot blob", {{"error", stored.error()}});
    if (stored && *stored) {
        auto live = memory_ann_fingerprint(runtime, namespace_, model);
        // If the live fingerprint cannot be read, the snapshot is passed over as well, but without
        // the log line about a mismatch.
        if (live && *live == (*stored)->fingerprint) {
            auto restored = restore_memory_ann(**stored);
            if (restored) {
                stored->reset();
                if (!state.install_if_current(key, std::make_shared<const LoadedMemoryAnn>(std::move(*restored)),
                                              generation))
                    return discarded();
                log_debug(kAnnLogTarget, "memory ANN loaded from snapshot", {{"namespace", ns}, {"model", model_name}});
                return MemoryAnnOutcome{Kind::LoadedSnapshot};
            }
            log_warn(kAnnLogTarget, "corrupt memory Vamana snapshot; rebuilding",
                     {{"error", restored.error().to_string()}});
        } else if (live) {
            log_info(kAnnLogTarget, "stale memory Vamana snapshot (fingerprint mismatch); rebuilding",
                     {{"namespace", ns}, {"model", model_name}});
        }
    }
    // Frees a rejected snapshot before the scan, so that it is not held in memory together with
    // the whole corpus.
    stored = std::optional<VamanaSnapshot>{};

    // Taken before the scan and compared again after the build, which also catches a row written
    // without an invalidation, something the generation would not show.
    const auto before = memory_ann_fingerprint(runtime, namespace_, model);
    auto corpus = scan_memory_ann_corpus(runtime, namespace_, model);
    // Keeps three results apart: an error, no usable vectors, and an index. The rows are moved out
    // of the corpus, which must not be read afterwards.
    auto built = [&]() -> std::expected<std::optional<LoadedMemoryAnn>, RuntimeError> {
        if (!corpus) return std::unexpected(std::move(corpus.error()));
        if (!*corpus) return std::optional<LoadedMemoryAnn>{};
        AnnCorpus rows = std::move(**corpus);
        auto index = build_memory_ann(std::move(rows.vectors), rows.dimension, std::move(rows.ids));
        if (!index) return std::unexpected(std::move(index.error()));
        return std::optional<LoadedMemoryAnn>(std::move(*index));
    }();
    if (!built) {
        log_warn(kAnnLogTarget, "memory ANN build failed",
                 {{"error", built.error().to_string()}, {"namespace", ns}, {"model", model_name}});
        return std::unexpected(std::move(built.error()));
    }
    if (!*built) {
        log_debug(kAnnLogTarget, "memory ANN: no note vectors to build", {{"namespace", ns}, {"model", model_name}});
        return MemoryAnnOutcome{Kind::EmptyCorpus};
    }
    // Runs only after a successful build and before the checks, so a change of the corpus made by
    // the callback is still noticed.
    if (after_build) after_build();
    const auto after = memory_ann_fingerprint(runtime, namespace_, model);
    // Two unreadable fingerprints compare equal, so such a build can still be installed, but it is
    // kept in memory only.
    if (after != before || state.generation(key) != generation) return discarded();

    auto loaded = std::make_shared<const LoadedMemoryAnn>(std::move(**built));
    if (after) {
        VamanaSnapshotRow row{snapshot_key, kMemorySnapshotIndexType, 0, "persist_memory_vamana_snapshot",
                              kAnnLogTarget};
        // A failed write is only logged, and the index is still installed.
        auto persisted = persist_vamana_snapshot(runtime, row, loaded->index, loaded->ids, namespace_, model, *after);
        if (!persisted)
            log_warn(kAnnLogTarget, "failed to persist memory Vamana snapshot",
                     {{"error", persisted.error().to_string()}});
    }
    // Counted first, because the next line moves the handle away.
    const std::uint64_t vectors = loaded->ids.size();
    // The generation is compared once more under the lock, as the namespace may have been
    // invalidated while the snapshot was written. The stored snapshot then stays, and the next
    // load checks its fingerprint against the live rows.
    if (!state.install_if_current(key, std::move(loaded), generation)) return discarded();
    log_debug(kAnnLogTarget, "memory ANN index built",
              {{"namespace", ns}, {"model", model_name}, {"vectors", vectors}});
    return MemoryAnnOutcome{Kind::Built, vectors};
}

// The warm states are not touched here; begin_warm and finish_warm are left to the caller. A
// missing loader or a refused authorization ends the run without a log line.
void memory_ann_background_warm(const Runtime& runtime, const MemoryAnnLoader& loader, MemoryAnnState& state,
                                const std::string& namespace_, const std::string& model) {
    if (!loader) return;
    auto ctx = authorize(runtime, namespace_);
    if (!ctx) return;
    auto outcome = loader(runtime, namespace_, model, state);
    if (outcome)
        log_debug(kAnnLogTarget, "memory ANN background warm complete",
                  {{"status", outcome->debug()}, {"namespace", namespace_}, {"model", model}});
    else
        log_warn(kAnnLogTarget, "memory ANN background build failed",
                 {{"error", outcome.error().to_string()}, {"namespace", namespace_}, {"model", model}});
}

// Loads run one after another on the calling thread. A failure concerns one pair of model and
// namespace and is only logged, so the remaining pairs are still tried.
void warm_memory_ann(const Runtime& runtime, const MemoryAnnLoader& loader, MemoryAnnState& state) {
    if (!loader) return;
    for (const std::string& model : runtime.registered_embedding_models()) {
        for (const std::string& text : namespaces_with_vectors(runtime, model)) {
            // The namespace comes from stored rows, so a text that does not parse or is refused is
            // skipped without ending the loop.
            if (!Namespace::parse(text)) continue;
            if (!authorize(runtime, text)) continue;
            log_ann_load(loader(runtime, text, model, state), "memory ANN warm complete", "memory ANN warm failed",
                         text, model);
        }
    }
}

}  // namespace vantu::memory
