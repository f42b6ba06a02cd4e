/*
 * Keeps approximate-nearest-neighbour indexes in memory, one per namespace and model, and answers
 * searches from them. ensure_ann is the load path: it restores a stored snapshot whose fingerprint
 * equals that of the live corpus, else it scans the vector table, builds an index, installs it and
 * stores a new snapshot. AnnState guards the indexes, their provenance and a generation per key
 * with one reader-writer lock, and the warm marks with a separate mutex. A load must read the
 * key's generation before it reads any data, because installing fails once an invalidation has
 * raised that number. Warm loads and snapshot stores can run as jobs on a background worker, with
 * runtime handles that join no scope.
 */
#include "vantu/runtime/ann_index.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "vantu/db/pool.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/db/write_scope.hpp"
#include "vantu/runtime/background_worker.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/vamana_snapshots.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

RuntimeError ann_internal(std::string text) { return RuntimeError::internal(std::move(text)); }

// A profile silences a message by leaving its text empty, so callers log without checking first.
void ann_log(const AnnProfile& profile, const AnnLogLine& line, std::initializer_list<LogField> fields) {
    if (line.text.empty()) return;
    log_write(line.level, profile.log_target, line.text, fields);
}

std::string ann_label(const AnnProfile& profile, std::string_view what) {
    return fmt::format("{}_{}", profile.label, what);
}

// Scales a row to unit length unless its norm is at most 1e-8.
void normalise_ann_row(std::span<float> row) {
    // The row (3, 4) has norm 5 and becomes (0.6, 0.8).
    float sum = 0.0F;
    for (float x : row) sum += x * x;
    const float norm = std::sqrt(sum);
    // The test is negated so that a NaN norm also returns here, with the row left as it came.
    if (!(norm > 1e-8F)) return;
    for (float& x : row) x /= norm;
}

// A table name cannot be a bound parameter, so the name made here is formatted straight into the
// SQL text.
std::string ann_vec_table(std::string_view model) { return "vec_" + vec_table_suffix(model); }

// The SQL condition that keeps a pack's corpus rows: " AND {prefix}field =
// ?n", and " AND {prefix}kind = ?m" when the pack indexes one subject kind;
// their values are appended to `params`.
std::string ann_corpus_condition(const AnnProfile& profile, std::string_view prefix, std::vector<SqlValue>& params) {
    // The placeholder number is the size of the list after the push, so the caller must have added
    // its own values first. With two values already there, field becomes ?3 and kind ?4.
    params.push_back(SqlValue::text(std::string(profile.field)));
    std::string sql = fmt::format(" AND {}field = ?{}", prefix, params.size());
    if (!profile.subject_kind.empty()) {
        params.push_back(SqlValue::text(std::string(profile.subject_kind)));
        sql += fmt::format(" AND {}kind = ?{}", prefix, params.size());
    }
    return sql;
}

// The namespaces that hold corpus vectors of the model, as stored texts;
// nothing when the model's table cannot be read.
std::vector<std::string> ann_namespaces_with_vectors(const Runtime& runtime, const AnnProfile& profile,
                                                     const std::string& model) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return {};
    std::vector<SqlValue> params{SqlValue::text(model)};
    // The model's text is both part of the table name and the value of ?1, since rows are also
    // matched by their stored model.
    std::string sql = fmt::format("SELECT DISTINCT namespace FROM {} WHERE embedding_model = ?1", ann_vec_table(model));
    sql += ann_corpus_condition(profile, "", params);
    auto rows =
        (*reader)->query_all(SqlStatement{std::move(sql), std::move(params), ann_label(profile, "warm_namespaces")});
    if (!rows) return {};
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        const SqlValue* value = row.get("namespace");
        // A row whose namespace is missing or not text is passed over; the others still count.
        if (value == nullptr || value->as_text() == nullptr) continue;
        out.push_back(*value->as_text());
    }
    return out;
}

void ann_log_load(const AnnProfile& profile, const std::expected<AnnOutcome, RuntimeError>& outcome,
                  const AnnLogLine& done, const AnnLogLine& failed, const std::string& namespace_,
                  const std::string& model) {
    // Outcomes that installed nothing, such as EmptyCorpus or DiscardedStaleBuild, are logged as
    // done too; only an error uses the failed line.
    if (outcome)
        ann_log(profile, done, {{"status", outcome->debug()}, {"namespace", namespace_}, {"model", model}});
    else
        ann_log(profile, failed, {{"error", outcome.error().to_string()}, {"namespace", namespace_}, {"model", model}});
}

// The kept rows of the corpus scan: ids in subject order and their vectors.
struct AnnCorpus {
    std::vector<Uuid> ids;
    // Row-major: the vector of ids[i] starts at i * dimension, so both lists must grow together.
    std::vector<float> vectors;
    std::size_t dimension = 0;
};

// Nothing when there is no usable vector.
std::expected<std::optional<AnnCorpus>, RuntimeError> scan_ann_corpus(const Runtime& runtime, const AnnProfile& profile,
                                                                      std::string_view namespace_,
                                                                      std::string_view model) {
    auto store = runtime.vector_store_for_model_name(namespace_, model);
    // A store that cannot be opened counts as an empty corpus, while a failure in any later step
    // is returned as an error.
    if (!store) return std::optional<AnnCorpus>{};
    auto stats = (*store)->vec_stats();
    if (!stats) return std::unexpected(ann_internal(stats.error().to_string()));
    if (stats->count == 0 || stats->dimensions == 0) return std::optional<AnnCorpus>{};
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(ann_internal(reader.error().to_string()));
    std::vector<SqlValue> params{SqlValue::text(std::string(namespace_)), SqlValue::text(std::string(model))};
    // The namespace must be in the filter because the table belongs to the model and holds rows of
    // other namespaces as well.
    std::string sql = fmt::format("SELECT subject_id, embedding FROM {} WHERE namespace = ?1 AND embedding_model = ?2",
                                  ann_vec_table(model));
    sql += ann_corpus_condition(profile, "", params);
    sql += " ORDER BY subject_id";
    auto rows =
        (*reader)->query_all(SqlStatement{std::move(sql), std::move(params), ann_label(profile, "corpus_scan")});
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
        // The size check keeps the flat array aligned with the ids and bounds the copy below. At
        // dimension 384 with 4-byte floats a blob must have 1536 bytes; any other row is left out,
        // id included.
        if (!id || blob.size() != corpus.dimension * sizeof(float)) continue;
        corpus.ids.push_back(*id);
        const std::size_t at = corpus.vectors.size();
        corpus.vectors.resize(at + corpus.dimension);
        std::memcpy(corpus.vectors.data() + at, blob.data(), blob.size());
        row.columns.clear();  // the blob is copied; let it go
    }
    // Rows may have been found and all of them skipped, which is also reported as no corpus.
    if (corpus.ids.empty()) return std::optional<AnnCorpus>{};
    return std::optional<AnnCorpus>(std::move(corpus));
}

// A digest of the corpus rows: their largest and summed row numbers in the
// vector table's row-id table, whose numbers are never reused, so a vector
// written again (or one deleted and another added) changes the digest.
std::optional<std::uint64_t> ann_content_digest(std::int64_t max_rowid, std::int64_t sum_rowid) {
    // Both numbers are needed: with rows 1, 2 and 3, removing row 2 leaves the largest at 3 but
    // takes the sum from 6 to 4. The multiplications wrap modulo 2^64, which unsigned arithmetic
    // defines.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint64_t part : {static_cast<std::uint64_t>(max_rowid), static_cast<std::uint64_t>(sum_rowid)}) {
        h ^= part;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    return h;
}

}  // namespace

// The namespace comes first and the model second; the rest of the code relies on that order when
// it reads key.first and key.second.
AnnKey ann_key(std::string_view namespace_, std::string_view model) {
    return {std::string(namespace_), std::string(model)};
}

// The parts of this key are used again elsewhere: warm_ann_from_snapshots splits stored keys back
// into namespace and model, and delete_ann_snapshots passes an empty model to get the prefix
// shared by a namespace's rows.
std::string ann_snapshot_key(const AnnProfile& profile, std::string_view namespace_, std::string_view model) {
    return retrieval_snapshot_key(namespace_, profile.kind, model);
}

// This text becomes the "status" field of the load messages; a build of three vectors reads "Built
// { vectors: 3 }".
std::string AnnOutcome::debug() const {
    switch (kind) {
        case Kind::AlreadyLoaded: return "AlreadyLoaded";
        case Kind::LoadedSnapshot: return "LoadedSnapshot";
        case Kind::Built: return fmt::format("Built {{ vectors: {} }}", vectors);
        case Kind::EmptyCorpus: return "EmptyCorpus";
        case Kind::DiscardedStaleBuild: return "DiscardedStaleBuild";
    }
    // Reached only when kind holds none of the values handled above.
    return "AlreadyLoaded";
}

// ---- state ----

AnnState::IndexHandle AnnState::find(const AnnKey& key) const {
    // The returned handle shares ownership, so the index stays alive for its holder even when it
    // is evicted or replaced afterwards. Null means the key has no index.
    std::shared_lock lock(indexes_mutex_);
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : it->second;
}

bool AnnState::has_index(const AnnKey& key) const {
    std::shared_lock lock(indexes_mutex_);
    return indexes_.contains(key);
}

std::optional<std::expected<std::vector<AnnHit>, RuntimeError>> AnnState::search(const AnnKey& key,
                                                                                 std::span<const float> query,
                                                                                 std::size_t k) const {
    // An absent result means that the key has no index, while a failed search is the error inside
    // the result. The shared lock is held for the whole search: searches run side by side, but an
    // install or eviction waits for them.
    std::shared_lock lock(indexes_mutex_);
    auto it = indexes_.find(key);
    if (it == indexes_.end()) return std::nullopt;
    return search_ann_index(*profile_, *it->second, query, k);
}

// Reading takes the exclusive lock because a key seen for the first time gets an entry with the
// number 0. That entry must exist, since invalidate_namespace raises only recorded numbers;
// without it a load could not notice an invalidation.
std::uint64_t AnnState::generation(const AnnKey& key) {
    std::unique_lock lock(indexes_mutex_);
    return generations_[key];
}

// The generation is compared and the index installed under one lock, so no invalidation can slip
// in between. On false nothing is changed and the caller's index is dropped. On true any earlier
// index of the key is replaced.
bool AnnState::install_if_current(const AnnKey& key, IndexHandle index, std::uint64_t generation,
                                  std::optional<CorpusFingerprint> fingerprint) {
    std::unique_lock lock(indexes_mutex_);
    if (generations_[key] != generation) return false;
    indexes_[key] = std::move(index);
    // Commit generation and corpus mark start unset, so the first drop_stale_ann for this index
    // goes on to compare fingerprints instead of stopping at a cheaper check.
    provenances_[key] = AnnProvenance{std::move(fingerprint), std::nullopt, std::nullopt};
    return true;
}

// Index and provenance are copied under one lock so that they belong together. The handle also
// serves as the identity that confirm and evict_if compare against later.
std::optional<std::pair<AnnState::IndexHandle, AnnProvenance>> AnnState::provenance(const AnnKey& key) const {
    std::shared_lock lock(indexes_mutex_);
    auto it = indexes_.find(key);
    if (it == indexes_.end()) return std::nullopt;
    auto known = provenances_.find(key);
    return std::pair{it->second, known == provenances_.end() ? AnnProvenance{} : known->second};
}

// Records what a check found, but only if the checked index is still the installed one. The
// comparison is by pointer, so a replacement made during the check does not inherit the old
// index's provenance.
void AnnState::confirm(const AnnKey& key, const IndexHandle& index, AnnProvenance provenance) {
    std::unique_lock lock(indexes_mutex_);
    if (auto it = indexes_.find(key); it != indexes_.end() && it->second == index)
        provenances_[key] = std::move(provenance);
}

// Removes the index only if it is the very one the caller judged stale; one installed in the
// meantime stays. The generation is left alone, so a load already running may still install its
// result.
void AnnState::evict_if(const AnnKey& key, const IndexHandle& index) {
    std::unique_lock lock(indexes_mutex_);
    if (auto it = indexes_.find(key); it != indexes_.end() && it->second == index) {
        indexes_.erase(it);
        provenances_.erase(key);
    }
}

// Drops whatever index the key has, without the identity check of evict_if, and likewise leaves
// the generation as it is.
void AnnState::evict(const AnnKey& key) {
    std::unique_lock lock(indexes_mutex_);
    indexes_.erase(key);
    provenances_.erase(key);
}

void AnnState::invalidate_namespace(std::string_view namespace_, const AnnReplacement* replacement) {
    std::unique_lock lock(indexes_mutex_);
    // Decided before the generations are raised below, since afterwards the replacement's number
    // would no longer match. A replacement of another namespace, or one made before an earlier
    // invalidation, is ignored and the namespace just ends up without indexes.
    const bool install = replacement != nullptr && replacement->key.first == namespace_ &&
                         generations_[replacement->key] == replacement->generation;
    for (auto it = indexes_.begin(); it != indexes_.end();)
        it = it->first.first == namespace_ ? indexes_.erase(it) : std::next(it);
    for (auto it = provenances_.begin(); it != provenances_.end();)
        it = it->first.first == namespace_ ? provenances_.erase(it) : std::next(it);
    // Makes loads that are under way discard their results. A load that read 4 finds 5 when it
    // tries to install, whether or not it has finished reading the corpus.
    for (auto& [key, generation] : generations_)
        if (key.first == namespace_) ++generation;
    // Has to follow the erasing loops, which would otherwise remove the replacement with the rest
    // of its namespace.
    if (install) {
        indexes_[replacement->key] = replacement->index;
        provenances_[replacement->key] = AnnProvenance{replacement->fingerprint, std::nullopt, std::nullopt};
    }
}

// True from the accepted request until the last run has finished, so also while the job is still
// waiting in the queue.
bool AnnState::is_warming(const AnnKey& key) const {
    std::lock_guard lock(warming_mutex_);
    return warming_.contains(key);
}

// Returns true only when the caller has to post a job. A queued job has not read anything yet and
// will see the new data, so a further request adds nothing. A running one may already have read
// the corpus, so it is marked to run once more, however many requests arrive meanwhile.
bool AnnState::request_warm(const AnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    auto [it, inserted] = warming_.try_emplace(key, Warm::Queued);
    if (inserted) return true;
    if (it->second == Warm::Running) it->second = Warm::RunningAgain;
    return false;
}

// From here on a new request asks for another run, so this must be called before the load reads
// its first row.
void AnnState::begin_warm(const AnnKey& key) {
    std::lock_guard lock(warming_mutex_);
    warming_[key] = Warm::Running;
}

// True means that the caller must post the job again. The key then goes back to Queued without
// leaving the map, so a request arriving in between does not post a second job.
bool AnnState::finish_warm(const AnnKey& key) {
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

std::expected<LoadedAnn, RuntimeError> build_ann_index(std::vector<float> vectors, std::size_t dimension,
                                                       std::vector<Uuid> ids) {
    // Must come before the division that counts the rows.
    if (dimension == 0) return std::unexpected(ann_internal("dimension must be > 0"));
    if (vectors.empty() || ids.empty()) return std::unexpected(ann_internal("no vectors to build ANN index from"));
    // The division rounds down: 10 floats at dimension 4 count as 2 rows, and only the first 8
    // floats are passed on to the index.
    const std::size_t rows = vectors.size() / dimension;
    if (ids.size() != rows)
        return std::unexpected(ann_internal(fmt::format("id_map length {} != vector count {}", ids.size(), rows)));
    // Rows are scaled in place, since the array is owned by this function. Queries are scaled the
    // same way in search_ann_index, so lengths do not influence the comparison.
    for (std::size_t r = 0; r < rows; ++r)
        normalise_ann_row(std::span<float>(vectors).subspan(r * dimension, dimension));
    const VamanaParams params{dimension, 64, 128, 1.2};
    auto index = VamanaIndex::build(std::span<const float>(vectors.data(), rows * dimension), params);
    if (!index) return std::unexpected(ann_internal(index.error().to_string()));
    // The ids keep the order of the rows, because a search result's number is used as a position
    // in this list.
    return LoadedAnn{std::move(*index), std::move(ids)};
}

// One unreadable id fails the whole restore instead of being skipped, because leaving it out would
// shift all later ids away from their index positions. ensure_ann answers such a failure by
// building from the corpus.
std::expected<LoadedAnn, RuntimeError> restore_ann_index(const VamanaSnapshot& snapshot) {
    std::vector<Uuid> ids;
    ids.reserve(snapshot.external_ids.size());
    for (const std::string& text : snapshot.external_ids) {
        auto id = parse_uuid(text);
        if (!id) return std::unexpected(ann_internal(fmt::format("bad UUID {}: {}", text, id.error().to_string())));
        ids.push_back(*id);
    }
    auto index = VamanaIndex::from_snapshot(snapshot);
    if (!index) return std::unexpected(ann_internal("snapshot restore: " + index.error().to_string()));
    return LoadedAnn{std::move(*index), std::move(ids)};
}

std::expected<std::vector<AnnHit>, RuntimeError> search_ann_index(const AnnProfile& profile, const LoadedAnn& loaded,
                                                                  std::span<const float> query, std::size_t k) {
    // The query is copied because the caller's span is read-only and the scaling works in place.
    std::vector<float> unit(query.begin(), query.end());
    normalise_ann_row(unit);
    auto found = loaded.index.search(unit, k);
    if (!found) return std::unexpected(ann_internal(std::string(profile.search_error) + found.error().to_string()));
    std::vector<AnnHit> out;
    out.reserve(found->size());
    for (const VamanaNeighbor& n : *found) {
        // A number beyond the id list has no subject to report. Such a neighbour is dropped, so
        // the result can hold fewer entries than the index returned.
        if (n.id >= loaded.ids.size()) continue;
        const float d = n.distance > 0.0F ? n.distance : 0.0F;
        // Turns a distance into a score between 0 and 1: distance 0 gives 1, 0.5 gives 0.75, and 2
        // or more gives 0.
        out.push_back({loaded.ids[n.id], std::max(0.0F, 1.0F - d / 2.0F)});
    }
    return out;
}

// ---- loading ----

std::optional<CorpusFingerprint> ann_fingerprint(const Runtime& runtime, const AnnProfile& profile,
                                                 std::string_view namespace_, std::string_view model) {
    // The fingerprint consists of row count, dimension and digest. An absent one means that the
    // corpus could not be read, which callers keep apart from a changed corpus: ensure_ann then
    // stores no snapshot, and drop_stale_ann keeps the index.
    auto store = runtime.vector_store_for_model_name(namespace_, model);
    if (!store) return std::nullopt;
    auto stats = (*store)->vec_stats();
    if (!stats) return std::nullopt;
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::nullopt;
    std::vector<SqlValue> params{SqlValue::text(std::string(namespace_)), SqlValue::text(std::string(model))};
    // The join fetches the row numbers that the digest needs. TOTAL is used because it returns a
    // floating-point value, 0.0 over no rows, and does not fail on integer overflow as SUM can.
    std::string sql = fmt::format(
        "SELECT COUNT(*) AS n, MAX(r.rowid) AS r, TOTAL(r.rowid) AS s FROM {0} v JOIN {0}_rowids r ON r.id = "
        "v.subject_id WHERE v.namespace = ?1 AND v.embedding_model = ?2",
        ann_vec_table(model));
    sql += ann_corpus_condition(profile, "v.", params);
    auto rows =
        (*reader)->query_all(SqlStatement{std::move(sql), std::move(params), ann_label(profile, "fingerprint")});
    if (!rows || rows->empty()) return std::nullopt;
    const SqlValue* n = rows->front().get("n");
    // A negative count is refused before it is cast to an unsigned number.
    if (n == nullptr || n->as_integer() == nullptr || *n->as_integer() < 0) return std::nullopt;
    const SqlValue* r = rows->front().get("r");
    const SqlValue* s = rows->front().get("s");
    // MAX over no rows is NULL, which is not an integer, so an empty corpus is digested with 0.
    const std::int64_t max_rowid = r != nullptr && r->as_integer() != nullptr ? *r->as_integer() : 0;
    const std::int64_t sum_rowid =
        s != nullptr && s->as_float() != nullptr ? static_cast<std::int64_t>(*s->as_float()) : 0;
    return CorpusFingerprint{static_cast<std::uint64_t>(*n->as_integer()), stats->dimensions,
                             ann_content_digest(max_rowid, sum_rowid)};
}

std::expected<void, RuntimeError> persist_ann_snapshot(const Runtime& runtime, const AnnProfile& profile,
                                                       const LoadedAnn& loaded, std::string_view namespace_,
                                                       std::string_view model, const CorpusFingerprint& fingerprint) {
    // The row is stamped only when the profile asks for it, otherwise with 0; a clock before the
    // epoch is also raised to 0.
    const VamanaSnapshotRow row{ann_snapshot_key(profile, namespace_, model), profile.kind,
                                profile.stamp_snapshots ? std::max<std::int64_t>(now_micros(), 0) : 0,
                                fmt::format("persist_{}_snapshot", profile.kind), profile.log_target};
    const std::string ns(namespace_);
    const std::string model_name(model);
    // The callback takes the fingerprint again inside the write unit, so an index whose corpus has
    // changed since is not stored. A fingerprint that cannot be read there compares unequal and
    // also prevents the write.
    auto persisted = persist_vamana_snapshot(
        runtime, row, loaded.index, loaded.ids, namespace_, model, fingerprint,
        [&](const Runtime& tx) { return ann_fingerprint(tx, profile, ns, model_name) == fingerprint; });
    // Only a real failure is passed on. A snapshot left unwritten as Stale or TooLarge counts as
    // success here, so callers neither retry nor log it.
    if (!persisted) return std::unexpected(std::move(persisted.error()));
    return {};
}

namespace {

// A failed store of a snapshot that may succeed when tried again: the
// database was busy or locked, or a wait for a connection ran out.
bool ann_store_may_pass(const RuntimeError& error) {
    // Errors of other kinds, such as an index that cannot be converted to a snapshot, would fail
    // the same way again and are not retried.
    if (const auto* storage = error.get<StorageError>()) return failure_may_pass(*storage);
    if (const auto* db = error.get<DbError>()) return failure_may_pass(*db);
    return false;
}

// Stores the snapshot of `index`, installed under `key`, by a job on
// `worker`: after a pause that grows with the failures before it, and only
// while the index is still the key's (one dropped or replaced meanwhile has
// no snapshot worth storing). A failure that may pass posts the job again;
// any other is logged.
void post_ann_snapshot_store(BackgroundWorker& worker, Runtime runtime, AnnState& state, AnnKey key,
                             std::shared_ptr<const LoadedAnn> index, CorpusFingerprint fingerprint, unsigned failures) {
    // Worker and state are captured by reference and must outlive the job. The index is held by a
    // shared handle, so an eviction does not free it while it is being written.
    worker.post(
        [&worker, &state, rt = std::move(runtime), key = std::move(key), index = std::move(index), fingerprint,
         failures] {
            // The first retry waits 100 ms, the next ones 200, 400, 800 and 1600, and from the
            // sixth on 3000, because 3200 is over the limit. Capping the exponent at 5 keeps the
            // shift from overflowing after many failures.
            if (failures > 0) {
                // Cut short when the worker stops: the store then gets this
                // one try, and a post of another is dropped.
                const unsigned doubling = std::min(failures - 1, 5U);
                (void)worker.pause(
                    std::min(std::chrono::milliseconds(100 << doubling), std::chrono::milliseconds(3000)));
            }
            if (state.find(key) != index) return;
            const AnnProfile& profile = state.profile();
            auto stored = persist_ann_snapshot(rt, profile, *index, key.first, key.second, fingerprint);
            if (stored) return;
            if (ann_store_may_pass(stored.error())) {
                log_debug(profile.log_target, "ANN snapshot not stored yet; trying again",
                          {{"error", stored.error().to_string()},
                           {"namespace", key.first},
                           {"model", key.second},
                           {"failures", failures + 1}});
                // Passes the raised failure count on, which lengthens the next pause. The retry
                // has no limit of its own: it ends with a success, a lasting error, an index no
                // longer installed, or the worker's stop.
                post_ann_snapshot_store(worker, rt.clone(), state, key, index, fingerprint, failures + 1);
                return;
            }
            ann_log(profile, profile.persist_failed, {{"error", stored.error().to_string()}});
        },
        BackgroundWorker::AtExit::Run);
}

// Stores the snapshot of an index just installed: on the state's snapshot
// worker when it has one, else here.
void store_built_ann_snapshot(const Runtime& runtime, AnnState& state, const AnnKey& key,
                              const std::shared_ptr<const LoadedAnn>& index, const CorpusFingerprint& fingerprint) {
    if (BackgroundWorker* worker = state.snapshot_worker()) {
        // The job may run after the current request has ended, so its handle must not point at the
        // request's scope.
        post_ann_snapshot_store(*worker, runtime.unscoped(), state, key, index, fingerprint, 0);
        return;
    }
    const AnnProfile& profile = state.profile();
    // Without a worker the write uses the caller's handle and so joins its scope, if any. A
    // failure is only logged, since the installed index can be used without a snapshot.
    auto persisted = persist_ann_snapshot(runtime, profile, *index, key.first, key.second, fingerprint);
    if (!persisted) ann_log(profile, profile.persist_failed, {{"error", persisted.error().to_string()}});
}

}  // namespace

// Problems with a stored snapshot are logged and lead on to a build; only a failed scan or build
// is returned as an error. `after_build`, if given, is called between the build and the second
// fingerprint, so a change it makes to the corpus gets the build discarded.
std::expected<AnnOutcome, RuntimeError> ensure_ann(const Runtime& runtime, AnnState& state, std::string_view namespace_,
                                                   std::string_view model, const std::function<void()>& after_build) {
    using Kind = AnnOutcome::Kind;
    const AnnProfile& profile = state.profile();
    if (model.empty()) return AnnOutcome{Kind::EmptyCorpus};
    const AnnKey key = ann_key(namespace_, model);
    // An installed index is accepted without asking whether it is still current; that check
    // belongs to drop_stale_ann.
    if (state.has_index(key)) return AnnOutcome{Kind::AlreadyLoaded};
    // Taken before the snapshot or any row is read. Read later, it could already include an
    // invalidation that the data just read does not reflect, and an outdated index would be
    // installed.
    const std::uint64_t generation = state.generation(key);
    const std::string ns(namespace_);
    const std::string model_name(model);
    auto discarded = [&] {
        ann_log(profile, profile.discarded, {{"namespace", ns}, {"model", model_name}});
        return AnnOutcome{Kind::DiscardedStaleBuild};
    };

    auto stored = load_vamana_snapshot(runtime, ann_snapshot_key(profile, namespace_, model), profile.kind);
    if (!stored) ann_log(profile, profile.undecodable, {{"error", stored.error()}});
    if (stored && *stored) {
        auto live = ann_fingerprint(runtime, profile, namespace_, model);
        // Without a live fingerprint the snapshot cannot be compared, so it is not used; the build
        // follows without a message that it was stale.
        if (live && *live == (*stored)->fingerprint) {
            auto restored = restore_ann_index(**stored);
            if (restored) {
                // Frees the decoded document as soon as the index has been made from it.
                stored->reset();
                if (!state.install_if_current(key, std::make_shared<const LoadedAnn>(std::move(*restored)), generation,
                                              live))
                    return discarded();
                ann_log(profile, profile.loaded_snapshot, {{"namespace", ns}, {"model", model_name}});
                return AnnOutcome{Kind::LoadedSnapshot};
            }
            ann_log(profile, profile.corrupt_snapshot, {{"error", restored.error().to_string()}});
        } else if (live) {
            ann_log(profile, profile.stale_snapshot, {{"namespace", ns}, {"model", model_name}});
        }
    }
    // Releases a snapshot that was not used before the scan, so that its vectors and those of the
    // corpus are not in memory together.
    stored = std::optional<VamanaSnapshot>{};

    // Taken before the scan and again after the build. If a row is added in between, say from 10
    // to 11, the two differ and the build is discarded, since it may not contain the new row.
    const auto before = ann_fingerprint(runtime, profile, namespace_, model);
    auto corpus = scan_ann_corpus(runtime, profile, namespace_, model);
    auto built = [&]() -> std::expected<std::optional<LoadedAnn>, RuntimeError> {
        if (!corpus) return std::unexpected(std::move(corpus.error()));
        if (!*corpus) return std::optional<LoadedAnn>{};
        AnnCorpus rows = std::move(**corpus);
        auto index = build_ann_index(std::move(rows.vectors), rows.dimension, std::move(rows.ids));
        if (!index) return std::unexpected(std::move(index.error()));
        return std::optional<LoadedAnn>(std::move(*index));
    }();
    if (!built) {
        ann_log(profile, profile.build_failed,
                {{"error", built.error().to_string()}, {"namespace", ns}, {"model", model_name}});
        return std::unexpected(std::move(built.error()));
    }
    if (!*built) {
        ann_log(profile, profile.empty_corpus, {{"namespace", ns}, {"model", model_name}});
        return AnnOutcome{Kind::EmptyCorpus};
    }
    if (after_build) after_build();
    const auto after = ann_fingerprint(runtime, profile, namespace_, model);
    // Two absent fingerprints compare equal, so an index can be installed without one. The
    // generation test here only saves work; install_if_current repeats it under the lock.
    if (after != before || state.generation(key) != generation) return discarded();

    auto loaded = std::make_shared<const LoadedAnn>(std::move(**built));
    const std::uint64_t vectors = loaded->ids.size();
    if (!state.install_if_current(key, loaded, generation, after)) return discarded();
    // An index without a fingerprint gets no snapshot, since a later load would have nothing to
    // compare with the corpus.
    if (after) store_built_ann_snapshot(runtime, state, key, loaded, *after);
    ann_log(profile, profile.built, {{"namespace", ns}, {"model", model_name}, {"vectors", vectors}});
    return AnnOutcome{Kind::Built, vectors};
}

// Leaves out `after_build`, so the loader is ensure_ann with no step between build and check.
AnnLoader default_ann_loader() {
    return [](const Runtime& runtime, std::string_view namespace_, std::string_view model, AnnState& state) {
        return ensure_ann(runtime, state, namespace_, model);
    };
}

void ann_background_warm(const Runtime& runtime, const AnnLoader& loader, AnnState& state,
                         const std::string& namespace_, const std::string& model) {
    // No caller waits for the result: a missing loader or a refused namespace ends the warm
    // silently, and anything else is reported in the log only.
    if (!loader) return;
    auto ctx = authorize(runtime, namespace_);
    if (!ctx) return;
    const AnnProfile& profile = state.profile();
    ann_log_load(profile, loader(runtime, namespace_, model, state), profile.background_done, profile.background_failed,
                 namespace_, model);
}

namespace {

// Queues one background load of the key; when a warm was asked for while it
// ran, the key stays marked and the load is queued again.
void post_ann_warm(BackgroundWorker& worker, Runtime runtime, const AnnLoader& loader, AnnState& state, AnnKey key) {
    // Worker, loader and state are captured by reference, so all three must outlive the queued
    // job.
    worker.post([&worker, rt = std::move(runtime), &loader, &state, key = std::move(key)] {
        // Must precede the load. While the key still counted as queued, a request made during the
        // load would be taken as already covered and lost.
        state.begin_warm(key);
        {
            // The load reads as a request's reads do: under a read turn, so
            // that it never holds a reader that an operation with a turn
            // counts on, and never waits for one without a turn.
            // At exit the load gives up: the next process builds the index.
            std::optional<OperationGate::Turn> turn;
            const std::shared_ptr<Pool>& pool = rt.storage().pool;
            if (pool) turn = pool->gate().take_unless_exiting(OperationGate::Access::Read);
            if (!pool || turn) ann_background_warm(rt, loader, state, key.first, key.second);
        }
        // Reached even when no turn was granted, so the key does not stay marked for ever. The
        // turn has been given back by the end of the block above.
        if (state.finish_warm(key)) post_ann_warm(worker, rt.clone(), loader, state, key);
    });
}

}  // namespace

void schedule_ann_warm(BackgroundWorker& worker, const Runtime& runtime, const AnnLoader& loader, AnnState& state,
                       AnnKey key) {
    // The job reads with a handle outside the scope and could not see uncommitted rows, so
    // scheduling waits for the commit. The second call gets an unscoped handle and therefore
    // passes this branch.
    if (WriteScope* scope = runtime.scope()) {
        scope->after_commit([&worker, rt = runtime.unscoped(), &loader, &state, key = std::move(key)] {
            schedule_ann_warm(worker, rt, loader, state, key);
        });
        return;
    }
    if (state.has_index(key)) return;
    // Repeated requests for one key are merged here, so at most one job per key is queued or
    // running.
    if (!state.request_warm(key)) return;
    post_ann_warm(worker, runtime.unscoped(), loader, state, std::move(key));
}

void warm_ann_with_vectors(const Runtime& runtime, const AnnLoader& loader, AnnState& state) {
    if (!loader) return;
    const AnnProfile& profile = state.profile();
    // The loads run one after another on the calling thread, for each namespace that has corpus
    // vectors of a registered model, whether or not a snapshot exists.
    for (const std::string& model : runtime.registered_embedding_models()) {
        for (const std::string& text : ann_namespaces_with_vectors(runtime, profile, model)) {
            // The text comes straight from the table, so one that is not a valid namespace is
            // passed over instead of reaching the loader.
            if (!Namespace::parse(text)) continue;
            if (!authorize(runtime, text)) continue;
            ann_log_load(profile, loader(runtime, text, model, state), profile.warmup_done, profile.warmup_failed, text,
                         model);
        }
    }
}

// Warms only what has a stored snapshot, unlike warm_ann_with_vectors, which goes by the vector
// tables. If the keys cannot be read, the list stays empty and nothing is loaded.
void warm_ann_from_snapshots(const Runtime& runtime, const AnnLoader& loader, AnnState& state) {
    if (!loader) return;
    const AnnProfile& profile = state.profile();
    std::vector<std::string> keys;
    if (auto reader = runtime.sql_access()->reader()) {
        auto found = retrieval_snapshot_keys(**reader, profile.kind, ann_label(profile, "warm_keys"));
        if (found) keys = std::move(*found);
    }
    const std::string infix = fmt::format("::{}::", profile.kind);
    for (const std::string& key : keys) {
        // With kind "vamana" the key "team::vamana::m1" has the infix at position 4; it is 10
        // characters long, so the model starts at 14 and the parts are "team" and "m1".
        const std::size_t at = key.find(infix);
        // Skips keys without the infix and those whose namespace or model part would be empty.
        if (at == std::string::npos || at == 0 || at + infix.size() == key.size()) continue;
        const std::string ns = key.substr(0, at);
        const std::string model = key.substr(at + infix.size());
        if (!Namespace::parse(ns)) continue;
        if (!authorize(runtime, ns)) continue;
        ann_log_load(profile, loader(runtime, ns, model, state), profile.warmup_done, profile.warmup_failed, ns, model);
    }
}

// Failures are logged and not returned. A row that survives is still held back by ensure_ann,
// which compares its fingerprint with the live corpus before using it.
void delete_ann_snapshots(const Runtime& runtime, const AnnProfile& profile, std::string_view namespace_) {
    auto writer = runtime.sql_access()->writer();
    if (!writer) {
        ann_log(profile, profile.invalidate_writer, {{"error", writer.error().to_string()}});
        return;
    }
    auto deleted =
        delete_retrieval_snapshots_with_prefix(**writer, ann_snapshot_key(profile, namespace_, ""), profile.kind,
                                               fmt::format("invalidate_{}_snapshot", profile.kind));
    if (deleted) return;
    const std::string error = deleted.error().to_string();
    // The table is created by the first snapshot write, so its absence means there was nothing to
    // delete and gets a message of its own.
    const bool no_table = error.find("no such table") != std::string::npos;
    ann_log(profile, no_table ? profile.invalidate_no_table : profile.invalidate_failed, {{"error", error}});
}

// Checks the index in steps of rising cost: the pool's commit generation, then the largest row
// number in the model's table, then the full fingerprint. Whenever a value cannot be read the
// index is kept and nothing is recorded, so the next call checks again.
void drop_stale_ann(const Runtime& runtime, AnnState& state, std::string_view namespace_, std::string_view model) {
    const AnnKey key = ann_key(namespace_, model);
    auto loaded = state.provenance(key);
    if (!loaded) return;
    auto& [index, known] = *loaded;
    // Read before the mark and the fingerprint. A commit during the checks then leaves an older
    // number on record, and the next call looks again.
    const std::uint64_t generation = runtime.storage().pool->commit_generation();
    if (known.commit_generation == generation) return;
    std::optional<std::int64_t> mark;
    if (auto reader = runtime.sql_access()->reader()) {
        auto value = (*reader)->query_scalar(
            SqlStatement{fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}_rowids", ann_vec_table(model)),
                         {},
                         ann_label(state.profile(), "corpus_mark")});
        if (value && *value && (*value)->as_integer() != nullptr) mark = *(*value)->as_integer();
    }
    if (!mark) return;
    // The commit touched something else. With generation 7 and mark 40 on record, a commit to
    // another table gives 8 and still 40, so only the generation is updated and the corpus is not
    // counted.
    if (known.corpus_mark == mark) {
        state.confirm(key, index, AnnProvenance{known.fingerprint, generation, mark});
        return;
    }
    auto live = ann_fingerprint(runtime, state.profile(), namespace_, model);
    if (!live) return;
    // An index installed without its corpus's fingerprint is taken to hold
    // the corpus it first meets.
    if (!known.fingerprint || known.fingerprint == live) {
        // The mark covers all namespaces of the model, so it can rise while this corpus is
        // unchanged. The new mark is recorded to let the next call stop early.
        state.confirm(key, index, AnnProvenance{live, generation, mark});
        return;
    }
    ann_log(state.profile(), state.profile().stale_snapshot,
            {{"namespace", std::string(namespace_)}, {"model", std::string(model)}});
    // Evicts by identity, so an index that another thread installed during these checks survives.
    state.evict_if(key, index);
}

void invalidate_ann_namespace(const Runtime& runtime, AnnState& state, std::string_view namespace_,
                              std::optional<AnnReplacement> replacement) {
    // Inside a scope the fingerprint is taken again through the scope's handle, so it includes the
    // writes that become visible at the commit. If it cannot be read it stays absent, and
    // drop_stale_ann accepts the first corpus it meets.
    if (replacement && runtime.scope() != nullptr)
        replacement->fingerprint = ann_fingerprint(runtime, state.profile(), namespace_, replacement->key.second);
    // The namespace is copied into a string because the action may run long after the caller's
    // view has gone. The state is held by reference and must live until then.
    auto invalidate = [&state, ns = std::string(namespace_), replacement = std::move(replacement)] {
        state.invalidate_namespace(ns, replacement ? &*replacement : nullptr);
    };
    // Waiting for the commit keeps the present indexes in use while the scope's changes are still
    // invisible to others. Invalidated earlier, a load could read the old rows under the new
    // generation and install them.
    if (WriteScope* scope = runtime.scope())
        scope->after_commit(std::move(invalidate));
    else
        invalidate();
}

}  // namespace vantu
