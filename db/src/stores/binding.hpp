// WHERE texts with their bound values, built for the store queries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "stores/statement.hpp"
#include "vantu/db/sql.hpp"

namespace vantu::stores {

// A WHERE text (with its leading blank) and the values of its numbered
// placeholders; value i belongs to ?{i+1}.
struct Where {
    std::string sql;
    std::vector<SqlValue> params;

    // Appends a value and returns its placeholder text "?{n}".
    std::string add(SqlValue value);
};

// Binds `params` to ?1, ?2, ... in order.
std::expected<void, ErrorSource> bind_params(Statement& stmt, const std::vector<SqlValue>& params);

// Runs "SELECT COUNT(*) ..." and reads its single 64-bit integer.
std::expected<std::uint64_t, ErrorSource> count_rows(sqlite3* db, const std::string& sql,
                                                     const std::vector<SqlValue>& params);

// "?{first}, ?{first+1}, ..." for `count` placeholders.
std::string placeholder_list(std::size_t first, std::size_t count);

}  // namespace vantu::stores
