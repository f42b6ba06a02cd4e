/*
 * Runs a caller's work through in_tx_step and supplies the conversion from SqliteError to the
 * ErrorSource the stores return.
 */
#include "stores/transaction.hpp"

#include "vantu/db/write_scope.hpp"

namespace vantu::stores {

std::expected<void, ErrorSource> in_transaction(sqlite3* db,
                                                const std::function<std::expected<void, ErrorSource>()>& work) {
    return in_tx_step(db, work, [](SqliteError e) { return ErrorSource::of(std::move(e)); });
}

}  // namespace vantu::stores
