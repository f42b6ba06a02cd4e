#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantu/storage/error.hpp"

struct sqlite3;

namespace vantu {

// One numbered schema change. Computed entries (13, 14, 16, 17, 18) hold a
// marker in `sql`; their statements are worked out from the database when
// they run.
struct Migration {
    std::string_view name;
    std::string_view sql;
    std::uint32_t version;
};

// Every migration, in ascending version order.
extern const std::array<Migration, 23> MIGRATIONS;

// Brings the database on `connection` (in autocommit mode; the caller holds
// the writer lock for the whole call) up to the newest schema. Returns the
// version reached: the last one applied or recorded by this call, else the
// version found at the start. Each migration runs in an immediate transaction;
// one that another connection recorded meanwhile is skipped and counts as
// reached.
std::expected<std::uint32_t, DbError> run_migrations(sqlite3* connection);

class Pool;

// run_migrations on the pool's writer connection, holding the writer lock
// (taken with the pool's acquire timeout) for the whole run.
std::expected<std::uint32_t, DbError> migrate_pool(Pool& pool);

// Whether `table` has a column named `column`.
std::expected<bool, DbError> column_exists(sqlite3* connection, std::string_view table, std::string_view column);

}  // namespace vantu
