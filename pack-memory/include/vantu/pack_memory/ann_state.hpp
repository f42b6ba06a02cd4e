// The memory pack's approximate-nearest-neighbour indexes: one in-memory
// graph per (namespace, embedding model) over the `note.content` vectors of
// that namespace's notes, kept by the runtime's index machinery
// (vantu/runtime/ann_index.hpp) under the snapshot kind "memory_vamana".
#pragma once

#include <string_view>

#include "vantu/runtime/ann_index.hpp"

namespace vantu::memory {

// Supplies the constant data that sets the memory indexes apart: which vectors they cover, the
// kind their snapshots go by, and the level and text of each log event. The initializers must keep
// the order in which AnnProfile declares its members, or the code does not compile, while a member
// left out silently takes its default. Levels separate ordinary outcomes from failures: an empty
// corpus or a discarded build logs at Debug, a stale fingerprint at Info, a corrupt blob or failed
// build at Warn. The last two entries share one text, so a log line alone cannot tell them apart.
inline constexpr AnnProfile kMemoryAnn{
    .kind = "memory_vamana",
    .field = "note.content",
    .subject_kind = "note",
    .label = "memory_ann",
    .log_target = "vantu_pack_memory::ann",
    .search_error = "memory ANN search: ",
    .stamp_snapshots = false,
    .loaded_snapshot = {LogLevel::Debug, "memory ANN loaded from snapshot"},
    .stale_snapshot = {LogLevel::Info, "stale memory Vamana snapshot (fingerprint mismatch); rebuilding"},
    .undecodable = {LogLevel::Warn, "corrupt memory Vamana snapshot blob"},
    .corrupt_snapshot = {LogLevel::Warn, "corrupt memory Vamana snapshot; rebuilding"},
    .empty_corpus = {LogLevel::Debug, "memory ANN: no note vectors to build"},
    .discarded = {LogLevel::Debug, "memory ANN corpus mutated during build; discarding"},
    .built = {LogLevel::Debug, "memory ANN index built"},
    .build_failed = {LogLevel::Warn, "memory ANN build failed"},
    .persist_failed = {LogLevel::Warn, "failed to persist memory Vamana snapshot"},
    .background_done = {LogLevel::Debug, "memory ANN background warm complete"},
    .background_failed = {LogLevel::Warn, "memory ANN background build failed"},
    .warmup_done = {LogLevel::Debug, "memory ANN warm complete"},
    .warmup_failed = {LogLevel::Warn, "memory ANN warm failed"},
    .invalidate_writer = {LogLevel::Warn, "failed to open writer for memory ANN snapshot invalidation"},
    .invalidate_failed = {LogLevel::Warn, "failed to invalidate memory Vamana snapshots"},
    .invalidate_no_table = {LogLevel::Warn, "failed to invalidate memory Vamana snapshots"},
};

}  // namespace vantu::memory
