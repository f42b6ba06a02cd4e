// Approximate-nearest-neighbour indexes kept in `retrieval_snapshots`: the
// writer turns a built index into its JSON document and upserts it under a
// row key; the reader hands a stored document back. Both packs that keep such
// indexes (knowledge, memory) go through these two.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"
#include "vantu/vamana/index.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace vantu {

class Runtime;

// Largest document written: SQLite's default limit on a BLOB.
inline constexpr std::size_t kMaxSnapshotBytes = 1'000'000'000;

struct VamanaSnapshotRow {
    std::string key;              // retrieval_snapshot_key(...)
    std::string_view index_type;  // "vamana", "memory_vamana"
    std::int64_t created_at = 0;
    std::string label;            // statement label of the upsert
    std::string_view log_target;  // where the writer's warnings go
};

enum class SnapshotWrite : std::uint8_t { Written, TooLarge, Stale };

// Converts (`to_snapshot`) and encodes the index, then, in one write unit of
// the runtime (a savepoint of its scope, if it has one), creates the table
// when missing and upserts the row. `still_current`, when given, is asked
// inside that unit, through it, whether the stored data is still what the
// index was made of; when it answers false nothing is written (Stale). A
// document over kMaxSnapshotBytes is not written (warned once per key and
// process). Failures: the storage or transaction error as it came (after the
// warning "failed to create retrieval_snapshots schema" when the table could
// not be made), or Internal "to_snapshot: {}".
std::expected<SnapshotWrite, RuntimeError> persist_vamana_snapshot(
    const Runtime& runtime, const VamanaSnapshotRow& row, const VamanaIndex& index, std::span<const Uuid> ids,
    std::string_view namespace_, std::string_view model, const CorpusFingerprint& fingerprint,
    const std::function<bool(const Runtime&)>& still_current = {});

// The stored document of (key, index type) read without a document tree for
// its vectors. Nothing when the row is missing, is not a BLOB, or cannot be
// read; the decoding error's text when the BLOB is not a snapshot.
std::expected<std::optional<VamanaSnapshot>, std::string> load_vamana_snapshot(const Runtime& runtime,
                                                                               std::string_view key,
                                                                               std::string_view index_type);

}  // namespace vantu
