// The full-text store over one FTS5 table "fts_{key}".
//
// Next to the FTS5 table the store keeps two tables, written in the same
// transaction as the document: a plain lookup table "_fts_{key}_rowmap" from
// (namespace, subject_id) to the FTS5 rowid, so that replacing, deleting and
// reading one document never scans the whole index; and an FTS5 table
// "_fts_{key}_words" under the same rowid holding the document's words and
// tags shorter than three characters, which trigrams cannot find. Code that
// writes the table's rows with SQL of its own (inside its own transaction)
// must go through `fts_remove_document_rows` and `fts_insert_document_row`.
//
// Table names ignore ASCII letter case, so the keys "Acme" and "acme" name
// one table (and one lookup and short-word table); the store finds a table
// made under either spelling. The rows of a table may belong to several
// namespaces: get and delete act on the (namespace, subject_id) pair only,
// and searches, counts and term statistics see other namespaces' rows unless
// the filter names the namespace. `fts_stats` counts and `fts_rebuild`
// rebuilds the whole table (its rows stay as they are).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vantu/db/schema.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/storage/text_search.hpp"

namespace vantu {

class SqliteFtsStore final : public TextSearch {
public:
    using Interface = TextSearch;

    // A copy of this store whose calls join `scope` (null: none); runs no SQL.
    std::shared_ptr<TextSearch> bound_to(WriteScope* scope) const {
        auto copy = std::make_shared<SqliteFtsStore>(*this);
        copy->backend_.scope = scope;
        return copy;
    }

    // Checks the key and the tokenizer, creates the table when missing (and
    // its lookup and short-word tables, filled from the rows already there), and returns the
    // store as a shared handle.
    static std::expected<std::shared_ptr<TextSearch>, DbError> create(const StoreBackend& backend,
                                                                      std::string_view table_key,
                                                                      std::string_view tokenizer);

    SqliteFtsStore(StoreBackend backend, std::string table);

    const std::string& table() const { return table_; }

    std::expected<void, StorageError> fts_upsert(const TextDocument& document) override;
    std::expected<BatchWriteSummary, StorageError> fts_upsert_batch(
        const std::vector<TextDocument>& documents) override;
    std::expected<void, StorageError> fts_upsert_all(const std::vector<TextDocument>& documents) override;
    std::expected<bool, StorageError> fts_delete(const std::string& namespace_, const Uuid& subject_id) override;
    std::expected<std::optional<TextDocument>, StorageError> fts_get(const std::string& namespace_,
                                                                     const Uuid& subject_id) override;
    std::expected<std::vector<TextHit>, StorageError> fts_search(const TextSearchRequest& request) override;
    std::expected<std::uint64_t, StorageError> fts_count(const TextFilter& filter) override;
    std::expected<TextStats, StorageError> fts_stats() override;
    std::expected<TextStats, StorageError> fts_rebuild(const std::optional<std::string>& namespace_) override;
    std::expected<std::vector<TextHit>, StorageError> fts_search_rank_within_cap(const TextSearchRequest& request,
                                                                                 TextGatherOptions options) override;
    std::expected<std::vector<TermStats>, StorageError> fts_term_stats(
        const std::vector<std::string>& terms, const std::optional<TextFilter>& filter) override;

private:
    StoreBackend backend_;
    std::string table_;
};

// Name of the lookup table kept beside the text table `table`.
std::string fts_rowmap_table(std::string_view table);

// Creates the lookup table of `table` when it is missing and fills it from the
// rows already in the text table. Runs on a connection the caller holds.
std::expected<void, ErrorSource> ensure_fts_rowmap(sqlite3* db, std::string_view table);

// Name of the short-word table kept beside the text table `table`.
std::string fts_words_table(std::string_view table);

// Creates the short-word table of `table` when it is missing and fills it
// from the rows already in the text table. Runs on a connection the caller holds.
std::expected<void, ErrorSource> ensure_fts_words(sqlite3* db, std::string_view table);

// Removes every row of (namespace, subject_id) from `table`; gives the number
// of rows removed. Meant to run inside the caller's transaction.
std::expected<std::uint64_t, ErrorSource> fts_remove_document_rows(sqlite3* db, std::string_view table,
                                                                   std::string_view namespace_,
                                                                   std::string_view subject_id);

// Inserts the document as a new row of `table`. Meant to run inside the
// caller's transaction, after `fts_remove_document_rows` for its pair.
std::expected<void, ErrorSource> fts_insert_document_row(sqlite3* db, std::string_view table,
                                                         const TextDocument& document);

}  // namespace vantu
