/*
 * Keeps placeholder numbers and bound values in step for SQL text built at run time, and runs
 * count statements with such values.
 */
#include "stores/binding.hpp"

#include <fmt/format.h>

#include "vantu/db/exec.hpp"

namespace vantu::stores {

// The number is the list's size after the push, so the first value gives "?1". Pushing straight to
// `params` has to keep the same count.
std::string Where::add(SqlValue value) {
    params.push_back(std::move(value));
    return fmt::format("?{}", params.size());
}

std::expected<void, ErrorSource> bind_params(Statement& stmt, const std::vector<SqlValue>& params) {
    if (auto r = sql_bind(sqlite3_db_handle(stmt.raw()), stmt.raw(), params); !r) {
        return std::unexpected(ErrorSource::of(r.error()));
    }
    return {};
}

std::expected<std::uint64_t, ErrorSource> count_rows(sqlite3* db, const std::string& sql,
                                                     const std::vector<SqlValue>& params) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_params(*stmt, params); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A statement that yields no row counts as zero rather than as an error.
    if (!*row) return 0;
    auto n = stmt->integer(0);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
}

std::string placeholder_list(std::size_t first, std::size_t count) {
    std::string out;
    // Seven characters hold a separator and a number of up to four digits, as in ", ?1234".
    out.reserve(count * 7);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "?{}", first + i);
    }
    return out;
}

}  // namespace vantu::stores
