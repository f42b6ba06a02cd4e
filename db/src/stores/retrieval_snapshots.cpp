/*
 * Keeps index documents as blobs in the `retrieval_snapshots` table, and reads, lists and deletes
 * them by key and index type. The `namespace` column takes the caller's whole key, such as one
 * from `retrieval_snapshot_key`, so writing and reading must build it the same way. The schema
 * step has to have run on the database before the other statements can work.
 */
#include "vantu/db/retrieval_snapshots.hpp"

#include "vantu/db/schema.hpp"

namespace vantu {

std::string vec_table_suffix(std::string_view model) { return table_key_for(model); }

std::string retrieval_snapshot_key(std::string_view namespace_, std::string_view kind, std::string_view model) {
    std::string key;
    // The 4 is for the two separators: "docs", "vec" and "m1" give "docs::vec::m1", 4 + 3 + 2 + 4
    // = 13 bytes.
    key.reserve(namespace_.size() + kind.size() + model.size() + 4);
    key.append(namespace_).append("::").append(kind).append("::").append(model);
    return key;
}

SqlResult<void> ensure_retrieval_snapshots_schema(SqlWriter& writer) {
    return writer.execute_script(std::string(kRetrievalSnapshotsSchema));
}

SqlResult<void> put_retrieval_snapshot(SqlWriter& writer, std::string_view key, std::string_view index_type,
                                       SqlBlob document, std::int64_t created_at, std::string label) {
    // REPLACE removes an earlier row only where it clashes with the new one on a unique key of the
    // table.
    auto written = writer.execute(SqlStatement{
        "INSERT OR REPLACE INTO retrieval_snapshots (namespace, index_type, snapshot, created_at) VALUES (?1, ?2, "
        "?3, ?4)",
        {SqlValue::text(std::string(key)), SqlValue::text(std::string(index_type)), SqlValue::blob(std::move(document)),
         SqlValue::integer(created_at)},
        std::move(label)});
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

SqlResult<std::optional<SqlBlob>> get_retrieval_snapshot(SqlReader& reader, std::string_view key,
                                                         std::string_view index_type) {
    auto rows = reader.query_all(
        SqlStatement{"SELECT snapshot FROM retrieval_snapshots WHERE namespace = ?1 AND index_type = ?2",
                     {SqlValue::text(std::string(key)), SqlValue::text(std::string(index_type))},
                     std::nullopt});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<SqlBlob>{};
    for (auto& [name, value] : rows->front().columns) {
        if (name != "snapshot") continue;
        // A value that is not a blob is reported as no snapshot, just like a missing row.
        if (value.as_blob() == nullptr) break;
        // The copy has to come first: the pointer refers to the row's own value, which the next
        // line overwrites.
        SqlBlob out = *value.as_blob();
        value = SqlValue::null();
        return std::optional<SqlBlob>(std::move(out));
    }
    return std::optional<SqlBlob>{};
}

SqlResult<std::vector<std::string>> retrieval_snapshot_keys(SqlReader& reader, std::string_view index_type,
                                                            std::string label) {
    auto rows = reader.query_all(
        SqlStatement{"SELECT DISTINCT namespace FROM retrieval_snapshots WHERE index_type = ?1 ORDER BY namespace",
                     {SqlValue::text(std::string(index_type))},
                     std::move(label)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> keys;
    for (const SqlRow& row : *rows) {
        // Keys not stored as text are skipped, so the list can be shorter than the result.
        if (const std::string* key = row[0].as_text()) keys.push_back(*key);
    }
    return keys;
}

SqlResult<std::uint64_t> delete_retrieval_snapshots_with_prefix(SqlWriter& writer, std::string_view prefix,
                                                                std::string_view index_type, std::string label) {
    // Comparing with `substr` instead of LIKE makes '%' and '_' in the prefix stand for themselves
    // and keeps case significant. "docs::" matches "docs::vec::m1" but not "docs2::vec::m1"; an
    // empty prefix matches every key of the index type.
    return writer.execute(
        SqlStatement{"DELETE FROM retrieval_snapshots WHERE index_type = ?2 AND substr(namespace, 1, length(?1)) = ?1",
                     {SqlValue::text(std::string(prefix)), SqlValue::text(std::string(index_type))},
                     std::move(label)});
}

}  // namespace vantu
