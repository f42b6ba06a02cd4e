// The check that rows found by the first characters of a long query word hold
// the whole word, as the SQL function vantu_fts_held of a connection.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/storage/error.hpp"

namespace vantu::stores {

inline constexpr const char* kFtsHeldFunction = "vantu_fts_held";

// vantu_fts_held(words, text...) is 1 when the texts hold the words (see
// FtsHeldWord) and 0 otherwise. `words` is fts_held_words(held, any): every
// word must be held by one of the texts or, with `any`, at least one word.
std::string fts_held_words(const std::vector<std::string>& held, bool any);

// The condition that a row of the text table `table` (its title and body)
// holds the words bound at placeholder `param`.
std::string fts_held_condition(std::string_view table, std::size_t param);

// Registers vantu_fts_held on the connection unless it is there already.
std::expected<void, ErrorSource> ensure_fts_held(sqlite3* db);

}  // namespace vantu::stores
