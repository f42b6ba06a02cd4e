// The transaction scheme of the note and entity batch writes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <expected>
#include <functional>

#include "vantu/storage/error.hpp"
#include "vantu/storage/store_types.hpp"

namespace vantu::stores {

// As one transaction step (see `TxStep`) writes rows 0 .. count-1 with
// `write_row`. A failing row is counted (its message kept when it is the
// first) and the batch goes on, unless SQLite rolled the whole transaction
// back with it: then the batch stops with that row's error, since the rows
// before it are gone. A failed open or finish of the step is returned.
std::expected<BatchWriteSummary, ErrorSource> write_batch(
    sqlite3* db, std::size_t count, const std::function<std::expected<void, ErrorSource>(std::size_t)>& write_row);

}  // namespace vantu::stores
