#pragma once

// Schema ensuring for the store constructors, the embedding model registry and
// the table-key helpers. Each ensure function does the constructor's argument
// checks (with their exact texts), takes the pool's writer lock (waiting at most
// the acquire timeout) and runs the store's CREATE ... IF NOT EXISTS batch on the
// writer connection, releasing the lock on every path. The store classes'
// factories call them and then build their objects.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vantu/storage/error.hpp"

namespace vantu {

class Pool;
class WriteScope;

// What every store constructor takes: the shared pool, whether it is on a
// database file (true) or the in-memory database (false), and the write
// scope the store's calls join, if any.
//
// Without a scope, reads run on the pool's readers (never taking the writer
// lock on a database file) and each write runs on the pool's writer as one
// transaction. With a scope, reads and writes run on the scope's connection,
// each write as a savepoint inside the scope's transaction.
struct StoreBackend {
    std::shared_ptr<Pool> pool;
    bool standalone = false;
    WriteScope* scope = nullptr;
};

// `text` with every character that is not an ASCII letter or digit replaced by
// one "_" (a multi-byte UTF-8 character counts once).
std::string table_key_for(std::string_view text);
// Table keys of a namespace's full-text stores: "notes_" / "entities_" + key.
std::string notes_text_table_key(std::string_view ns);
std::string entities_text_table_key(std::string_view ns);

// `text` without leading and trailing Unicode white space.
std::string trim_namespace(std::string_view text);

// Note and entity stores: the namespace (trimmed) must not be empty; nothing of
// it is kept.
std::expected<void, DbError> ensure_note_store_schema(const StoreBackend& backend, std::string_view ns);
std::expected<void, DbError> ensure_entity_store_schema(const StoreBackend& backend, std::string_view ns);

// Event and graph stores: as above; on success gives the trimmed namespace the
// store is bound to.
std::expected<std::string, DbError> ensure_event_store_schema(const StoreBackend& backend, std::string_view ns);
std::expected<std::string, DbError> ensure_graph_store_schema(const StoreBackend& backend, std::string_view ns);

// Full-text store: checks the table key, then the tokenizer; creates
// "fts_{table_key}" and gives that table name.
std::expected<std::string, DbError> ensure_fts_store_schema(const StoreBackend& backend, std::string_view table_key,
                                                            std::string_view tokenizer);

struct VecStoreSchema {
    std::string table;       // "vec_{model_key}"
    std::string namespace_;  // trimmed
};

// Vector store: checks the model key and the namespace, registers the vector
// extension, refuses an existing vector table that lacks `field` or
// `embedding_model`, ensures the model registry and creates the vec0 table
// with `dimension` floats (an existing table is left as it is).
std::expected<VecStoreSchema, DbError> ensure_vec_store_schema(const StoreBackend& backend, std::string_view model_key,
                                                               std::string_view ns, std::uint32_t dimension);

// Records an embedding model as the engine's active one in `_embedding_models`.
// Registering the same four values again keeps the row and reactivates it; an
// engine whose active row names another model or dimension has that row marked
// superseded in the same transaction.
std::expected<void, DbError> register_embedding_model(const std::shared_ptr<Pool>& pool, std::string_view engine_name,
                                                      std::string_view model_id, std::string_view key_version,
                                                      std::uint32_t dim);

}  // namespace vantu
