/*
 * Writes a counted batch of rows inside one transaction step, telling a row that merely failed
 * from one that ended the transaction.
 */
#include "stores/batch.hpp"

#include "stores/statement.hpp"
#include "vantu/db/write_scope.hpp"

namespace vantu::stores {

std::expected<BatchWriteSummary, ErrorSource> write_batch(
    sqlite3* db, std::size_t count, const std::function<std::expected<void, ErrorSource>(std::size_t)>& write_row) {
    auto step = TxStep::open(db);
    if (!step) return std::unexpected(ErrorSource::of(std::move(step.error())));
    BatchWriteSummary summary;
    summary.attempted = count;
    for (std::size_t i = 0; i < count; ++i) {
        auto r = write_row(i);
        if (r) {
            ++summary.affected;
            continue;
        }
        ++summary.failed;
        if (summary.first_error.empty()) summary.first_error = r.error().to_string();
        // Autocommit is on again only when no transaction is open. Carrying on here would commit
        // later rows one by one and report vanished rows as affected.
        if (sqlite3_get_autocommit(db)) return std::unexpected(r.error());
    }
    if (auto done = step->finish(); !done) return std::unexpected(ErrorSource::of(std::move(done.error())));
    return summary;
}

}  // namespace vantu::stores
