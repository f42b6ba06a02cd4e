// The check that rows found by the first characters of a long query word hold
// the whole word, as the SQL function vantu_fts_held of a connection (see
// fts_held_words and fts_held_call in vantu/db/fts_fold.hpp).
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

#include "vantu/db/fts_fold.hpp"
#include "vantu/storage/error.hpp"

namespace vantu::stores {

inline constexpr const char* kFtsHeldFunction = "vantu_fts_held";

using ::vantu::fts_held_words;

// The condition that a row of the text table `table` (its title and body)
// holds the words bound at placeholder `param`.
std::string fts_held_condition(std::string_view table, std::size_t param);

// Registers vantu_fts_held on the connection. Called once per connection,
// when it is opened.
std::expected<void, SqliteError> register_fts_held(sqlite3* db);

}  // namespace vantu::stores
