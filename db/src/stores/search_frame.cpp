#include "stores/search_frame.hpp"

#include "vantu/db/openers.hpp"
#include "vantu/db/pool.hpp"

namespace vantu::stores {

std::expected<void, StorageError> run_text_write(const StoreBackend& backend, OperationContext op,
                                                 const ConnWork& work) {
    if (!backend.standalone) return run_write(backend, op, work);
    auto conn = open_fts_writer(*backend.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = work(conn->get());
    if (!r) return std::unexpected(driver_error(op, std::move(r.error())));
    return {};
}

std::expected<Transaction, ErrorSource> Transaction::begin(sqlite3* db) {
    if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
    return Transaction(db);
}

std::expected<void, ErrorSource> Transaction::commit() {
    if (!db_) return {};
    if (auto r = exec(db_, "COMMIT"); !r) {
        rollback();
        return r;
    }
    db_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!db_) return;
    (void)exec(db_, "ROLLBACK");
    db_ = nullptr;
}

}  // namespace vantu::stores
