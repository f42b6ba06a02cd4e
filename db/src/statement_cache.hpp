// Prepared statements kept per connection and reused: a statement whose text
// was prepared on a connection before is taken back from the connection's
// idle list instead of being compiled again. A statement handed back is reset
// and its bindings cleared; a connection keeps at most a bounded number of
// idle statements and drops them all when it closes.
//
// A statement is used by one thread at a time, like its connection.
#pragma once

#include <sqlite3.h>

#include <string_view>

namespace vantu::stmt_cache {

// sqlite3_prepare_v2 of the whole text, reusing an idle statement of the same
// text on `db` when there is one. Returns SQLite's result code; `out` is null
// for a text without a statement.
int prepare(sqlite3* db, std::string_view sql, sqlite3_stmt** out);

// Hands a statement from `prepare` back (null is ignored).
void release(sqlite3_stmt* stmt);

// Finalises every idle statement of `db`; called before the connection closes.
void forget(sqlite3* db);

}  // namespace vantu::stmt_cache
