/*
 * Creates the tables a store needs before its first use, and enters embedding models in their
 * registry. The store functions check the names they are given before they touch the database,
 * then run their batch on a writer connection: the scope's own when the backend carries one,
 * otherwise the pool's under its lock. Where a caller needs to address the tables afterwards, it
 * gets back the trimmed namespace, the table name or both. Failures travel as DbError values
 * through each layer.
 */
#include "vantu/db/schema.hpp"

#include "store_schema.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/vector_extension.hpp"
#include "vantu/db/write_scope.hpp"

namespace vantu {

using namespace schema_detail;

namespace {

// Runs `work` on the writer connection under the pool's writer lock, which is
// released on every path when the guard ends.
template <class Work>
auto with_writer(const std::shared_ptr<Pool>& pool, Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr))) {
    auto guard = pool->lock_writer();
    // When the lock cannot be had, `work` does not run at all. Its return type must therefore be a
    // std::expected that can take the guard's error.
    if (!guard) return std::unexpected(guard.error());
    return work(guard->connection());
}

// As `with_writer`, on the scope's connection when the backend has one.
template <class Work>
auto with_backend_writer(const StoreBackend& backend, Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr))) {
    // The scope comes first: its connection is used directly and the pool is not asked for its
    // lock. If a transaction is open on that connection, the statements run by `work` belong to
    // it.
    if (backend.scope) return work(backend.scope->connection());
    return with_writer(backend.pool, std::forward<Work>(work));
}

// A namespace made only of white space counts as empty: " a " gives "a", while "   " is refused.
// `store` does nothing but name the kind of store in the message.
std::expected<std::string, DbError> checked_namespace(std::string_view ns, const char* store) {
    std::string trimmed = trim_namespace(ns);
    if (trimmed.empty())
        return std::unexpected(DbError::invalid_data(std::string(store) + " namespace must be non-empty"));
    return trimmed;
}

// The batch does not depend on the namespace, which is only validated and handed back in the
// trimmed form. Validation comes first, so a refused namespace leaves the database untouched.
std::expected<std::string, DbError> ensure_namespaced(const StoreBackend& backend, std::string_view ns,
                                                      const char* store, const char* schema) {
    auto trimmed = checked_namespace(ns, store);
    if (!trimmed) return trimmed;
    auto ran = with_backend_writer(backend, [&](sqlite3* db) { return run_schema_batch(db, schema); });
    if (!ran) return std::unexpected(ran.error());
    return trimmed;
}

// Table names and tokenizers cannot be bound as SQL parameters. They are built into the statement
// text instead, so they have to pass this check before a statement is made from them.
std::expected<void, DbError> check_key(std::string_view value, const char* what) {
    if (is_table_key(value)) return {};
    return std::unexpected(DbError::invalid_data("invalid " + std::string(what) + " '" + std::string(value) +
                                                 "': must be non-empty and contain only alphanumeric/underscore "
                                                 "characters"));
}

}  // namespace

std::expected<void, DbError> ensure_note_store_schema(const StoreBackend& backend, std::string_view ns) {
    auto r = ensure_namespaced(backend, ns, "notes", kNoteStoreSchema);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, DbError> ensure_entity_store_schema(const StoreBackend& backend, std::string_view ns) {
    auto r = ensure_namespaced(backend, ns, "entities", kEntityStoreSchema);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::string, DbError> ensure_event_store_schema(const StoreBackend& backend, std::string_view ns) {
    return ensure_namespaced(backend, ns, "events", kEventStoreSchema);
}

std::expected<std::string, DbError> ensure_graph_store_schema(const StoreBackend& backend, std::string_view ns) {
    return ensure_namespaced(backend, ns, "graph", kGraphStoreSchema);
}

// Returns the name of the table, not the key: the key "notes_a" gives "fts_notes_a". Both checks
// run before the writer is taken.
std::expected<std::string, DbError> ensure_fts_store_schema(const StoreBackend& backend, std::string_view table_key,
                                                            std::string_view tokenizer) {
    if (auto ok = check_key(table_key, "table_key"); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(tokenizer, "tokenizer"); !ok) return std::unexpected(ok.error());
    auto ran = with_backend_writer(
        backend, [&](sqlite3* db) { return run_schema_batch(db, fts_table_statement(table_key, tokenizer)); });
    if (!ran) return std::unexpected(ran.error());
    return "fts_" + std::string(table_key);
}

std::expected<VecStoreSchema, DbError> ensure_vec_store_schema(const StoreBackend& backend, std::string_view model_key,
                                                               std::string_view ns, std::uint32_t dimension) {
    if (auto ok = check_key(model_key, "model_key"); !ok) return std::unexpected(ok.error());
    auto trimmed = checked_namespace(ns, "vector store");
    if (!trimmed) return std::unexpected(trimmed.error());
    // The vector table cannot be created without the extension, so a failure to load it is
    // reported here, before the writer is taken and before the registry table is created.
    register_vector_extension();
    if (auto why = vector_extension_error()) return std::unexpected(DbError::invalid_data(*why));
    VecStoreSchema schema{"vec_" + std::string(model_key), std::move(*trimmed)};
    auto ran = with_backend_writer(backend, [&](sqlite3* db) -> std::expected<void, DbError> {
        // Runs ahead of both batches, so a table that fails this check is reported before either
        // of them has created anything.
        if (auto ok = check_existing_vec_table(db, schema.table); !ok) return ok;
        if (auto ok = run_schema_batch(db, kEmbeddingModelsSchema); !ok) return ok;
        return run_schema_batch(db, vec_table_statement(model_key, dimension));
    });
    if (!ran) return std::unexpected(ran.error());
    return schema;
}

std::expected<void, DbError> register_embedding_model(const std::shared_ptr<Pool>& pool, std::string_view engine_name,
                                                      std::string_view model_id, std::string_view key_version,
                                                      std::uint32_t dim) {
    // The registry batch runs first, under the same lock, so a model can be registered before a
    // vector store was ever opened. It runs on each call, so its statements have to tolerate
    // tables that already exist.
    return with_writer(pool, [&](sqlite3* db) -> std::expected<void, DbError> {
        if (auto ok = run_schema_batch(db, kEmbeddingModelsSchema); !ok) return ok;
        return register_model_on(db, engine_name, model_id, key_version, dim);
    });
}

}  // namespace vantu
