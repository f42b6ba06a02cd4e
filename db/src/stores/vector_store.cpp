/*
 * Stores one embedding per subject and namespace in a sqlite-vec table named after the model key,
 * and answers nearest-neighbour, count and existence queries on it. Reads pass through vec_read
 * and writes through vec_write, which run the SQL lambdas on a connection from the backend and
 * bring their errors into StorageError. Vectors cross into SQLite as little-endian float blobs,
 * both when stored and when searched for. An existing row is changed by deleting and reinserting
 * it, so each replacement runs inside a transaction or savepoint.
 */
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

#include "stores/search_frame.hpp"
#include "stores/statement.hpp"
#include "vantu/db/fts_query.hpp"
#include "vantu/db/openers.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sqlite_vec_store.hpp"
#include "vantu/db/uuid_column.hpp"

namespace vantu {

using stores::Statement;

namespace {

constexpr auto kVectors = StorageCapability::Vectors;
// Ids per SELECT in vec_batch_exists. With the namespace and model a full chunk binds 402
// parameters, so the statement stays bounded however many ids are asked for.
constexpr std::size_t kExistsChunk = 400;

// Runs `work` on a connection obtained with open_vec_reader. run_typed carries the typed result of
// `work` out through the ConnWork callback that run_read takes.
template <class F>
auto vec_read(const StoreBackend& backend, std::string_view operation, F&& work) {
    return stores::run_typed(
        [&](const stores::ConnWork& w) {
            return stores::run_read(backend, {kVectors, operation}, open_vec_reader, w);
        },
        work);
}

// Writes always take the pool's writer.
template <class F>
auto vec_write(const StoreBackend& backend, std::string_view operation, F&& work) {
    return stores::run_typed(
        [&](const stores::ConnWork& w) {
            return stores::run_write(backend, {kVectors, operation}, w);
        },
        work);
}

// The key is pasted into SQL as part of a table name, which cannot be a bound parameter, so only
// letters, digits and underscores may pass.
bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        // std::isalnum is undefined for negative values, hence the cast. The 0x80 limit keeps out
        // letters that a locale might add.
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '_') return false;
    }
    return true;
}

// Meant for non-finite values only: a finite number would also come out as "inf" or "-inf".
std::string float_text(float v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}

// The first non-finite element of a vector, as the refusal of `operation`.
std::optional<StorageError> non_finite(const Vector& v, const char* operation) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i])) {
            return StorageError::invalid_input(kVectors, operation,
                                               "non-finite value at index " + std::to_string(i) + ": " +
                                                   float_text(v[i]) +
                                                   " (NaN/Inf values corrupt distance computations)");
        }
    }
    return std::nullopt;
}

// The plain yes-or-no form of non_finite, for the batch path, which counts bad records instead of
// returning a refusal.
bool all_finite(const Vector& v) {
    for (float x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

// Raised by the length checks before any SQL is prepared, for inserts and searches alike.
ErrorSource wrong_length(std::size_t got, std::uint32_t needed) {
    return ErrorSource::text("Wrong number of parameters passed to query. Got " + std::to_string(got) + ", needed " +
                             std::to_string(needed));
}

// Deleting a row that does not exist succeeds with a count of 0, which lets replace_row serve
// first inserts too. `changed` is written only on success.
std::expected<void, ErrorSource> remove_row(sqlite3* db, const std::string& table, const std::string& id,
                                            const std::string& ns, std::int64_t* changed = nullptr) {
    VANTU_LET(st, Statement::prepare(db, "DELETE FROM " + table + " WHERE subject_id = ?1 AND namespace = ?2"));
    VANTU_TRY(st.bind_text(1, id));
    VANTU_TRY(st.bind_text(2, ns));
    VANTU_LET(n, st.run());
    if (changed) *changed = n;
    return {};
}

std::expected<void, ErrorSource> insert_row(sqlite3* db, const std::string& table, const std::string& id,
                                            const std::string& ns, SubstrateKind kind, const std::string& field,
                                            const std::string& model, const Vector& vector) {
    VANTU_LET(st, Statement::prepare(db, "INSERT INTO " + table +
                                             " (subject_id, namespace, kind, field, embedding_model, embedding) "
                                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    // The blob is a named local so that its bytes outlive the bind and are still there when the
    // statement runs.
    const std::string blob = vector_to_blob(vector);
    VANTU_TRY(st.bind_text(1, id));
    VANTU_TRY(st.bind_text(2, ns));
    VANTU_TRY(st.bind_text(3, as_str(kind)));
    VANTU_TRY(st.bind_text(4, field));
    VANTU_TRY(st.bind_text(5, model));
    VANTU_TRY(st.bind_blob(6, blob.data(), blob.size()));
    VANTU_TRY(st.run());
    return {};
}

// Delete and insert are two statements, so the caller must hold a transaction or savepoint;
// without one, a failed insert would lose the old row. The delete matches id and namespace only,
// so a row with another kind, field or model is replaced as well.
std::expected<void, ErrorSource> replace_row(sqlite3* db, const std::string& table, const std::string& id,
                                             const std::string& ns, SubstrateKind kind, const std::string& field,
                                             const std::string& model, const Vector& vector) {
    VANTU_TRY(remove_row(db, table, id, ns));
    return insert_row(db, table, id, ns, kind, field, model, vector);
}

}  // namespace

// Writes four bytes per float, lowest byte first, whatever the byte order of the machine. For
// example 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
std::string vector_to_blob(std::span<const float> vector) {
    std::string blob(vector.size() * 4, '\0');
    for (std::size_t i = 0; i < vector.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return blob;
}

// The schema step comes first because the namespace it returns, not the one passed in, is what the
// store is bound to.
std::expected<std::shared_ptr<VectorStore>, DbError> SqliteVecStore::create(const StoreBackend& backend,
                                                                            std::string_view model_key,
                                                                            std::string_view embedding_model,
                                                                            std::uint32_t dimensions,
                                                                            std::string_view namespace_) {
    auto schema = ensure_vec_store_schema(backend, model_key, namespace_, dimensions);
    if (!schema) return std::unexpected(schema.error());
    auto store =
        bind(backend, std::string(model_key), std::string(embedding_model), std::move(schema->namespace_), dimensions);
    if (!store) return std::unexpected(store.error());
    return std::shared_ptr<VectorStore>(std::move(*store));
}

// Builds a store without touching the database. An invalid key is refused here, before the
// constructor derives the table name from it.
std::expected<std::shared_ptr<SqliteVecStore>, DbError> SqliteVecStore::bind(StoreBackend backend,
                                                                             std::string model_key,
                                                                             std::string embedding_model,
                                                                             std::string namespace_,
                                                                             std::uint32_t dimensions) {
    if (!valid_key(model_key)) {
        return std::unexpected(
            DbError::invalid_data("invalid model_key '" + model_key +
                                  "': must be non-empty and contain only ASCII alphanumeric/underscore characters"));
    }
    return std::make_shared<SqliteVecStore>(std::move(backend), std::move(model_key), std::move(embedding_model),
                                            std::move(namespace_), dimensions);
}

// `table_` reads the member `model_key_`, since the parameter of that name has been moved from by
// then. Members are initialised in declaration order, so `model_key_` must stay declared before
// `table_`.
SqliteVecStore::SqliteVecStore(StoreBackend backend, std::string model_key, std::string embedding_model,
                               std::string namespace_, std::uint32_t dimensions)
    : backend_(std::move(backend)),
      model_key_(std::move(model_key)),
      embedding_model_(std::move(embedding_model)),
      table_("vec_" + model_key_),
      namespace_(std::move(namespace_)),
      dimensions_(dimensions) {}

// The old vector is removed and the new one written in one transaction, so a
// failed write leaves the previous vector in place.
std::expected<void, StorageError> SqliteVecStore::vec_insert(const Uuid& subject_id, SubstrateKind kind,
                                                             const std::string& namespace_, const std::string& field,
                                                             const std::vector<Vector>& vectors) {
    // Zero vectors are refused as well as several, so front() below always has an element.
    if (vectors.size() != 1) {
        return std::unexpected(
            StorageError::unsupported(kVectors, "vec_insert", "sqlite-vec supports exactly one vector per record"));
    }
    const Vector& vector = vectors.front();
    // Finiteness is checked only at the right length. A vector of the wrong length goes on to the
    // lambda, so its length error takes the same route as a database error.
    if (vector.size() == dimensions_) {
        if (auto refused = non_finite(vector, "vec_insert")) return std::unexpected(std::move(*refused));
    }
    const std::string id = format_uuid(subject_id);
    return vec_write(backend_, "vec_insert", [&](sqlite3* db) -> std::expected<void, ErrorSource> {
        if (vector.size() != dimensions_) {
            return std::unexpected(wrong_length(vector.size(), dimensions_));
        }
        VANTU_LET(tx, stores::Transaction::begin(db));
        // `namespace_` is the parameter here and hides the member, so the row goes to the
        // namespace the caller names.
        VANTU_TRY(replace_row(db, table_, id, namespace_, kind, field, embedding_model_, vector));
        return tx.commit();
    });
}

// Writes what it can: a bad record is counted and skipped while the others are still committed
// together. If, of three records, one has the wrong length and SQLite rejects another, the summary
// reads attempted 3, failed 2, affected 1. Only a fatal savepoint outcome or a failure to begin or
// commit makes the whole call an error.
std::expected<BatchWriteSummary, StorageError> SqliteVecStore::vec_insert_batch(
    const std::vector<VectorRecord>& records) {
    return vec_write(backend_, "vec_insert_batch", [&](sqlite3* db) -> std::expected<BatchWriteSummary, ErrorSource> {
        BatchWriteSummary summary;
        summary.attempted = records.size();
        VANTU_LET(tx, stores::Transaction::begin(db));
        for (const auto& record : records) {
            // The count test must come first, because front() on an empty list is undefined.
            // Records skipped here raise `failed` but leave `first_error` untouched.
            if (record.vectors.size() != 1 || record.vectors.front().size() != dimensions_ ||
                !all_finite(record.vectors.front())) {
                ++summary.failed;
                continue;
            }
            const std::string id = format_uuid(record.subject_id);
            // The savepoint confines a failure to this record, so its old row survives a failed
            // insert and earlier records stay in the transaction.
            auto outcome = stores::with_savepoint(db, "vec_insert_record", [&] {
                return replace_row(db, table_, id, record.namespace_, record.kind, record.field, embedding_model_,
                                   record.vectors.front());
            });
            // A fatal outcome leaves the function before the commit, so none of the batch is
            // reported as written.
            if (outcome.fatal) return std::unexpected(std::move(*outcome.fatal));
            if (outcome.failed) {
                ++summary.failed;
                if (summary.first_error.empty()) summary.first_error = outcome.failed->to_string();
            } else {
                ++summary.affected;
            }
        }
        // The summary is returned only once the commit has succeeded; until then its `affected`
        // rows are provisional.
        VANTU_TRY(tx.commit());
        return summary;
    });
}

// Looks only in the store's own namespace, so a row inserted under another one stays. Returns
// false, not an error, when nothing matched.
std::expected<bool, StorageError> SqliteVecStore::vec_delete(const Uuid& subject_id) {
    const std::string id = format_uuid(subject_id);
    return vec_write(backend_, "vec_delete", [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
        std::int64_t changed = 0;
        VANTU_TRY(remove_row(db, table_, id, namespace_, &changed));
        return changed > 0;
    });
}

// Counts the rows of the store's own namespace under whatever embedding model they carry, whereas
// vec_search and vec_batch_exists also match on the model.
std::expected<std::uint64_t, StorageError> SqliteVecStore::vec_count() {
    return vec_read(backend_, "vec_count", [&](sqlite3* db) -> std::expected<std::uint64_t, ErrorSource> {
        VANTU_LET(st, Statement::prepare(db, "SELECT COUNT(*) FROM " + table_ + " WHERE namespace = ?1"));
        VANTU_TRY(st.bind_text(1, namespace_));
        VANTU_LET(row, st.step());
        if (!row) return 0;
        VANTU_LET(n, st.integer(0));
        return static_cast<std::uint64_t>(n);
    });
}

// Hits come back nearest first. Namespace and model default to the store's own when the request
// leaves them out, and `kind` narrows the query only when given.
VectorSearchOutcome SqliteVecStore::vec_search(const VectorSearchRequest& request) {
    // An empty filter is treated like no filter; only one with content is turned away.
    if (request.filter && !request.filter->empty()) {
        return std::unexpected(
            StorageError::unsupported(kVectors, "vec_search", "use search_with_filter for filtered queries"));
    }
    if (request.query_vectors.size() != 1) {
        return std::unexpected(StorageError::unsupported(kVectors, "vec_search",
                                                         "sqlite-vec supports exactly one query vector per search"));
    }
    const Vector& vector = request.query_vectors.front();
    // References suffice here, because the request and the store both outlive the read below.
    const std::string& ns = request.namespace_ ? *request.namespace_ : namespace_;
    const std::string& model = request.embedding_model ? *request.embedding_model : embedding_model_;
    if (vector.size() == dimensions_) {
        if (auto refused = non_finite(vector, "vec_search")) return std::unexpected(std::move(*refused));
    }
    return vec_read(backend_, "vec_search", [&](sqlite3* db) -> std::expected<std::vector<VectorHit>, ErrorSource> {
        if (vector.size() != dimensions_) return std::unexpected(wrong_length(vector.size(), dimensions_));
        // sqlite-vec wants the neighbour count as a `k = ?` constraint.
        std::string sql = "SELECT subject_id, distance FROM " + table_ +
                          " WHERE embedding MATCH ?1 AND k = ?2 AND namespace = ?3 AND embedding_model = ?4 " +
                          (request.kind ? "AND kind = ?5" : "") + " ORDER BY distance";
        // Parameter 5 exists in the text only when a kind was requested, so the bind further down
        // must test the same condition.
        VANTU_LET(st, Statement::prepare(db, sql));
        const std::string blob = vector_to_blob(vector);
        VANTU_TRY(st.bind_blob(1, blob.data(), blob.size()));
        VANTU_TRY(st.bind_int(2, request.limit));
        VANTU_TRY(st.bind_text(3, ns));
        VANTU_TRY(st.bind_text(4, model));
        if (request.kind) VANTU_TRY(st.bind_text(5, as_str(*request.kind)));
        std::vector<VectorHit> hits;
        for (;;) {
            VANTU_LET(row, st.step());
            if (!row) break;
            VANTU_LET(text, st.text(0));
            auto id = parse_uuid_any_form(text);
            // An id that does not parse fails the whole search, unlike in vec_batch_exists, which
            // passes over such rows.
            if (!id) return std::unexpected(stores::conversion_error(0, id.error()));
            VANTU_LET(distance, st.opt_real(1));
            // A row without a distance cannot be scored, so it is reported as a column type error
            // instead of being given a default.
            if (!distance) return std::unexpected(stores::column_type_error(st.raw(), 1));
            // The score falls linearly with distance: 0 gives 1.0, 0.4 gives 0.8 and 2 gives 0,
            // before fixed_point_score is applied. The rank starts at 1 and follows the ORDER BY,
            // since it is taken from the number of hits already collected.
            hits.push_back(
                VectorHit{*id, fixed_point_score(*distance * -0.5 + 1.0), static_cast<std::uint32_t>(hits.size() + 1)});
        }
        return hits;
    });
}

std::expected<VectorStats, StorageError> SqliteVecStore::vec_stats() {
    auto count = vec_count();
    if (!count) return std::unexpected(std::move(count.error()));
    return VectorStats{model_key_, dimensions_, *count, std::nullopt, false, true};
}

// The argument is ignored; the result covers the store's whole namespace.
std::expected<VectorStats, StorageError> SqliteVecStore::vec_stats_for(const std::vector<std::string>&) {
    return vec_stats();
}

const VectorCapabilities& SqliteVecStore::capabilities() const {
    // Built on the first call and shared by all instances, so the returned reference stays valid
    // after a store is gone.
    static const VectorCapabilities caps = [] {
        VectorCapabilities c;
        c.max_dimensions = 8192;
        c.index_kinds = {VectorIndexKind::SqliteVec};
        return c;
    }();
    return caps;
}

// Returns the subset of `subject_ids` that has a row in the given namespace under the store's
// model. Duplicates in the input collapse in the set, and an empty input returns before a
// connection is asked for.
std::expected<std::unordered_set<Uuid>, StorageError> SqliteVecStore::vec_batch_exists(
    const std::vector<Uuid>& subject_ids, const std::string& namespace_) {
    if (subject_ids.empty()) return std::unordered_set<Uuid>{};
    std::vector<std::string> ids;
    ids.reserve(subject_ids.size());
    for (const auto& id : subject_ids) ids.push_back(format_uuid(id));
    return vec_read(
        backend_, "vec_batch_exists", [&](sqlite3* db) -> std::expected<std::unordered_set<Uuid>, ErrorSource> {
            std::unordered_set<Uuid> found;
            // Works in chunks: 900 ids make three queries of 400, 400 and 100. Results gather in
            // one set across them.
            for (std::size_t start = 0; start < ids.size(); start += kExistsChunk) {
                const std::size_t count = std::min(kExistsChunk, ids.size() - start);
                std::string list;
                for (const auto& p : numbered_placeholders(count)) list += (list.empty() ? "" : ", ") + p;
                VANTU_LET(st, Statement::prepare(db, "SELECT subject_id FROM " + table_ +
                                                         " WHERE namespace = ?1 AND embedding_model = ?2 AND "
                                                         "subject_id IN (" +
                                                         list + ")"));
                VANTU_TRY(st.bind_text(1, namespace_));
                VANTU_TRY(st.bind_text(2, embedding_model_));
                // Parameters 1 and 2 hold the namespace and model, so the first id of a chunk is
                // bound at 3.
                for (std::size_t i = 0; i < count; ++i)
                    VANTU_TRY(st.bind_text(static_cast<int>(i + 3), ids[start + i]));
                for (;;) {
                    VANTU_LET(row, st.step());
                    if (!row) break;
                    VANTU_LET(text, st.text(0));
                    if (auto id = parse_uuid_any_form(text)) found.insert(*id);
                }
            }
            return found;
        });
}

}  // namespace vantu
