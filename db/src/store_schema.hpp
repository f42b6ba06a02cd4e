// Statement batches and connection-level steps of the store constructors and
// the model registry; the public functions in schema.hpp add the argument
// checks and the writer lock around them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantu/storage/error.hpp"

namespace vantu::schema_detail {

extern const char* const kNoteStoreSchema;
extern const char* const kEntityStoreSchema;
extern const char* const kGraphStoreSchema;
extern const char* const kEventStoreSchema;
extern const char* const kEmbeddingModelsSchema;

std::string fts_table_statement(std::string_view table_key, std::string_view tokenizer);
std::string vec_table_statement(std::string_view model_key, std::uint32_t dimension);

// Runs a constructor's batch; failures are the driver's error.
std::expected<void, DbError> run_schema_batch(sqlite3* db, const std::string& sql);

// Refuses an existing vector table that lacks `field` or `embedding_model`.
std::expected<void, DbError> check_existing_vec_table(sqlite3* db, const std::string& table);

// Non-empty and only ASCII letters, digits and "_".
bool is_table_key(std::string_view text);

// Records the model on `db` (the registry tables must exist), superseding the
// engine's other active row in the same transaction.
std::expected<void, DbError> register_model_on(sqlite3* db, std::string_view engine_name, std::string_view model_id,
                                               std::string_view key_version, std::uint32_t dim);

}  // namespace vantu::schema_detail
