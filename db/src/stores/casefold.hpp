// Unicode case folding, in C++ and as the SQL function vantu_casefold(x),
// so that stored and wanted texts can be compared without regard to case.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace vantu::stores {

inline constexpr const char* kCaseFoldFunction = "vantu_casefold";

// Full Unicode case folding of a UTF-8 text ("GRAPH" and "Graph" fold alike,
// and so do non-ASCII capitals and their small letters).
std::string case_fold(std::string_view text);

// Registers vantu_casefold on the connection: a text argument gives its
// folded text, any other value is returned unchanged. Returns SQLite's code.
int register_case_fold(sqlite3* db);

}  // namespace vantu::stores
