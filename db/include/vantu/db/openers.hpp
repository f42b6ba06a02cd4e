#pragma once

// Read-only connections of the record and search stores, used only on a
// database file whose pool has no readers: each call opens a connection of
// its own on the pool's database file (never creating it) with the pool's busy
// timeout, foreign keys on and synchronous NORMAL. The caller owns the
// connection. An in-memory pool has no file to open and is refused.

#include <expected>

#include "vantu/db/connection.hpp"
#include "vantu/storage/error.hpp"

namespace vantu {

class Pool;

std::expected<Connection, StorageError> open_note_reader(const Pool& pool);
std::expected<Connection, StorageError> open_entity_reader(const Pool& pool);
std::expected<Connection, StorageError> open_event_reader(const Pool& pool);
std::expected<Connection, StorageError> open_graph_reader(const Pool& pool);
std::expected<Connection, StorageError> open_fts_reader(const Pool& pool);
std::expected<Connection, StorageError> open_vec_reader(const Pool& pool);

}  // namespace vantu
