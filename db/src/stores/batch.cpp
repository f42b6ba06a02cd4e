#include "stores/batch.hpp"

#include "stores/statement.hpp"

namespace vantu::stores {

std::expected<BatchWriteSummary, ErrorSource> write_batch(
    sqlite3* db, std::size_t count, const std::function<std::expected<void, ErrorSource>(std::size_t)>& write_row) {
    if (auto begin = exec(db, "BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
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
        if (sqlite3_get_autocommit(db)) return std::unexpected(r.error());
    }
    if (auto commit = exec(db, "COMMIT"); !commit) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(commit.error());
    }
    return summary;
}

}  // namespace vantu::stores
