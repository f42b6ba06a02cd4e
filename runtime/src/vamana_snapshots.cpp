/*
 * Stores a Vamana index as a text snapshot in the database and reads it back. Writing turns the
 * index into text, refuses text above the size limit, then creates the table, checks that the data
 * is still current and puts the row within one write unit. Reading fetches the blob by key and
 * index type and parses it. A process-wide set of keys keeps the warning about oversized snapshots
 * to one per key.
 */
#include "vantu/runtime/vamana_snapshots.hpp"

#include <mutex>
#include <set>

#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"

namespace vantu {

namespace {

// True the first time a key is seen too large in this process.
bool first_oversized_snapshot(const std::string& key) {
    static std::mutex mutex;
    static std::set<std::string> seen;
    // The set is shared by all threads of the process, so the lookup and insert happen under the
    // lock.
    std::lock_guard lock(mutex);
    return seen.insert(key).second;
}

}  // namespace

std::expected<SnapshotWrite, RuntimeError> persist_vamana_snapshot(
    const Runtime& runtime, const VamanaSnapshotRow& row, const VamanaIndex& index, std::span<const Uuid> ids,
    std::string_view namespace_, std::string_view model, const CorpusFingerprint& fingerprint,
    const std::function<bool(const Runtime&)>& still_current) {
    std::string document;
    {
        // The inner scope frees the snapshot before the text is copied into a blob, which lowers
        // peak memory.
        auto snapshot = to_snapshot(index, ids, namespace_, model, fingerprint);
        if (!snapshot) return std::unexpected(RuntimeError::internal("to_snapshot: " + snapshot.error().to_string()));
        document = vamana_snapshot_text(*snapshot);
    }
    // Checked before the write unit, so an oversized snapshot never asks for the writer. A text of
    // exactly the limit is still stored.
    if (document.size() > kMaxSnapshotBytes) {
        if (first_oversized_snapshot(row.key))
            log_warn(row.log_target, "snapshot too large to store; the index stays in memory only",
                     {{"key", row.key}, {"bytes", document.size()}});
        return SnapshotWrite::TooLarge;
    }
    SqlBlob bytes(document.begin(), document.end());
    // clear alone keeps the capacity; shrink_to_fit asks for the memory back before the write
    // begins.
    document.clear();
    document.shrink_to_fit();
    // The table, the check and the row are one unit: the row is never
    // written over data that moved on since the check.
    return runtime.write_unit([&](const Runtime& tx) -> std::expected<SnapshotWrite, RuntimeError> {
        auto writer = tx.sql_access()->writer();
        if (!writer) return std::unexpected(RuntimeError(std::move(writer.error())));
        if (auto schema = ensure_retrieval_snapshots_schema(**writer); !schema) {
            log_warn(row.log_target, "failed to create retrieval_snapshots schema",
                     {{"error", schema.error().to_string()}});
            return std::unexpected(RuntimeError(std::move(schema.error())));
        }
        // An empty function means no check. It is given tx, so it looks through the same unit that
        // writes the row.
        if (still_current && !still_current(tx)) return SnapshotWrite::Stale;
        auto put =
            put_retrieval_snapshot(**writer, row.key, row.index_type, std::move(bytes), row.created_at, row.label);
        if (!put) return std::unexpected(RuntimeError(std::move(put.error())));
        return SnapshotWrite::Written;
    });
}

// No reader, a failed query and a missing row all give an empty optional. Only a stored row that
// does not parse is an error.
std::expected<std::optional<VamanaSnapshot>, std::string> load_vamana_snapshot(const Runtime& runtime,
                                                                               std::string_view key,
                                                                               std::string_view index_type) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::optional<VamanaSnapshot>{};
    auto blob = get_retrieval_snapshot(**reader, key, index_type);
    if (!blob || !*blob) return std::optional<VamanaSnapshot>{};
    const SqlBlob& bytes = **blob;
    // The view borrows the blob's bytes without a copy, so the blob must outlive the parse.
    auto snapshot = parse_vamana_snapshot(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return std::optional<VamanaSnapshot>(std::move(*snapshot));
}

}  // namespace vantu
