// All-or-nothing writes of the graph-edge and event stores.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>

#include "vantu/storage/error.hpp"

namespace vantu::stores {

// Runs `work` as one transaction step (see `TxStep`): "BEGIN IMMEDIATE" ...
// "COMMIT", or a savepoint inside a scope's transaction. A failure of `work`
// or of the finish is undone and returned, so nothing of the work remains.
std::expected<void, ErrorSource> in_transaction(sqlite3* db,
                                                const std::function<std::expected<void, ErrorSource>()>& work);

}  // namespace vantu::stores
