// Statement builders of the migrations whose script depends on the database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/storage/error.hpp"

namespace vantu::schema_detail {

// The script of computed migration `version` (13, 14, 16, 17 or 18) for the
// database as it stands; runs its probing queries on `db`.
std::expected<std::string, SqliteError> computed_migration_script(sqlite3* db, std::uint32_t version);

// Model name to tag the rows of vector table `name` with when the table lacks
// one: the catalogue model whose table key matches, else "all-minilm-l6-v2".
std::string vec_table_model_tag(std::string_view name);

// The vector dimension declared by a vec0 CREATE statement ("float[N]").
std::optional<std::uint32_t> vec_dimension_of(std::string_view create_sql);

// run_migrations that stops after version `last`.
std::expected<std::uint32_t, DbError> run_migrations_through(sqlite3* db, std::uint32_t last);

}  // namespace vantu::schema_detail
