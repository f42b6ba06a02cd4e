#include "stores/transaction.hpp"

#include "stores/statement.hpp"

namespace vantu::stores {

std::expected<void, ErrorSource> in_transaction(sqlite3* db,
                                                const std::function<std::expected<void, ErrorSource>()>& work) {
    if (auto begin = exec(db, "BEGIN IMMEDIATE"); !begin) return begin;
    auto r = work();
    if (r) r = exec(db, "COMMIT");
    if (!r) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
}

}  // namespace vantu::stores
