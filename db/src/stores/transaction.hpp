// All-or-nothing writes of the graph-edge and event stores.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>

#include "vantu/storage/error.hpp"

namespace vantu::stores {

// Runs `work` between "BEGIN IMMEDIATE" and "COMMIT". A failed BEGIN is
// returned as it is; a failure of `work` or of the COMMIT is followed by
// "ROLLBACK" (whose own failure is ignored) and returned, so nothing of the
// work remains.
std::expected<void, ErrorSource> in_transaction(sqlite3* db, const std::function<std::expected<void, ErrorSource>()>& work);

}  // namespace vantu::stores
