// The rows of `retrieval_snapshots`: one persisted approximate-nearest-
// neighbour index per (key text, index type), the document stored as a BLOB.
// The table is not made by a migration: the packs whose indexes it keeps list
// `kRetrievalSnapshotsSchema` in their schema plans, and the first write makes
// it where those did not run. Key texts are
// "{namespace}::{kind}::{model}" (kind "vamana" for knowledge indexes,
// "memory_vamana" for memory indexes), so a namespace's rows share a prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/db/sql.hpp"

namespace vantu {

// The model name with every character other than an ASCII letter or digit
// replaced by one '_' (each Unicode character once): "bge-small-en-v1.5" ->
// "bge_small_en_v1_5". A model's vector table is "vec_" followed by it.
std::string vec_table_suffix(std::string_view model);

// "{namespace}::{kind}::{model}".
std::string retrieval_snapshot_key(std::string_view namespace_, std::string_view kind, std::string_view model);

// The table and its namespace index, made when missing (one script).
inline constexpr std::string_view kRetrievalSnapshotsSchema =
    "CREATE TABLE IF NOT EXISTS retrieval_snapshots (namespace TEXT NOT NULL, index_type TEXT NOT NULL, "
    "snapshot BLOB NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (namespace, index_type));\n"
    "CREATE INDEX IF NOT EXISTS idx_retrieval_snapshots_namespace ON retrieval_snapshots(namespace);";

// Runs `kRetrievalSnapshotsSchema`.
SqlResult<void> ensure_retrieval_snapshots_schema(SqlWriter& writer);

// Writes or replaces the row of (key, index type) in one statement.
SqlResult<void> put_retrieval_snapshot(SqlWriter& writer, std::string_view key, std::string_view index_type,
                                       SqlBlob document, std::int64_t created_at, std::string label);

// The stored document; nothing when there is no row or the value is not a BLOB.
SqlResult<std::optional<SqlBlob>> get_retrieval_snapshot(SqlReader& reader, std::string_view key,
                                                         std::string_view index_type);

// The key texts of the index type's rows, in key order.
SqlResult<std::vector<std::string>> retrieval_snapshot_keys(SqlReader& reader, std::string_view index_type,
                                                            std::string label);

// Deletes the rows of the index type whose key begins with `prefix`, compared
// byte for byte (no character of the prefix is a wildcard). Count of rows.
SqlResult<std::uint64_t> delete_retrieval_snapshots_with_prefix(SqlWriter& writer, std::string_view prefix,
                                                                std::string_view index_type, std::string label);

}  // namespace vantu
