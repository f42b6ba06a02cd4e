/*
 * Opens and configures single SQLite connections and rules how they wait for locks.
 * `open_connection` checks the path, opens the file and applies the common settings; a failing
 * step gives up the handle and returns the error. `set_busy_timeout` installs a handler that
 * SQLite calls with a rising count, and the time already waited is worked out from that count
 * alone, so no state is kept between calls. Two further functions let a caller repeat a read that
 * met a schema change.
 */
#include "vantu/db/connection.hpp"

#include "statement_cache.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <string>

#include "stores/fts_held.hpp"
#include "stores/fts_snippet.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/types/c_callback.hpp"
#include "vantu/types/log.hpp"

namespace vantu {

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.release();
    }
    return *this;
}

void Connection::close() {
    if (db_) {
        stmt_cache::forget(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// sqlite3_config works only before the library is initialized, which opening the first connection
// does; this must therefore run ahead of sqlite3_open_v2.
void configure_sqlite_library() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

SqliteError last_error(sqlite3* db) {
    int ext = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    // The low byte of an extended code is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff
    // gives 5 (SQLITE_BUSY).
    return SqliteError{ext & 0xff, ext, std::move(msg)};
}

std::expected<Connection, DbError> open_connection(std::string_view path, int flags) {
    // c_str() would end the path at the NUL and open a different file.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(
            DbError::from_sqlite(SqliteError::from_code(SQLITE_MISUSE, "path contains a NUL character")));
    }
    if (sanitize_utf8(path) != path) {
        return std::unexpected(
            DbError::from_sqlite(SqliteError::from_code(SQLITE_MISUSE, "path is not valid UTF-8 text")));
    }
    configure_sqlite_library();
    sqlite3* raw = nullptr;
    const std::string p(path);
    int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
    // Takes ownership before `rc` is checked, since SQLite usually hands out a handle even when
    // the open fails, and that handle still has to be closed.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        if (!raw) return std::unexpected(DbError::from_sqlite(SqliteError::from_code(rc)));
        return std::unexpected(DbError::from_sqlite(last_error(raw)));
    }
    sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxSqlVariables);
    if (auto r = set_pragma(raw, "foreign_keys", "ON"); !r) return std::unexpected(DbError::from_sqlite(r.error()));
    if (auto r = stores::register_fts_snippet(raw); !r) return std::unexpected(DbError::from_sqlite(r.error()));
    if (auto r = stores::register_fts_held(raw); !r) return std::unexpected(DbError::from_sqlite(r.error()));
    return conn;
}

std::expected<void, SqliteError> set_pragma(sqlite3* db, std::string_view name, std::string_view value) {
    std::string sql = "PRAGMA ";
    sql.append(name);
    sql += "='";
    for (char c : value) {
        if (c == '\'') sql += '\'';
        sql += c;
    }
    sql += "'";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return std::unexpected(last_error(db));
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(last_error(db));
    return {};
}

// Fractions are cut off: 999 microseconds become 0, which makes `set_busy_timeout` remove the
// handler.
int busy_timeout_millis(std::chrono::nanoseconds timeout) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms > std::numeric_limits<int>::max()) fatal_invariant("busy timeout does not fit in 32-bit milliseconds");
    return static_cast<int>(ms < 0 ? 0 : ms);
}

bool sleep_before_retry(int count, int timeout_ms) {
    constexpr int kShortTries = 16;
    const std::int64_t limit_us = std::int64_t{timeout_ms} * 1000;
    // The sleep time spent by earlier calls, `count` starting at 0. With a 5 ms timeout, count 16
    // finds 4000 of 5000 microseconds used and sleeps once more; count 17 finds 5000 and gives up.
    // The step lengths must match those in `pause_before_retry`.
    const std::int64_t waited_us = count < kShortTries
                                       ? std::int64_t{count} * 250
                                       : std::int64_t{kShortTries} * 250 + std::int64_t{count - kShortTries} * 1000;
    if (waited_us >= limit_us) return false;
    pause_before_retry(count);
    return true;
}

void pause_before_retry(int count) {
    constexpr int kShortTries = 16;
    std::this_thread::sleep_for(std::chrono::microseconds(count < kShortTries ? 250 : 1000));
}

namespace {

// The busy handler of `set_busy_timeout`; the timeout in milliseconds is its
// argument. A fault stops the wait (the statement answers SQLITE_BUSY).
int retry_while_locked(void* timeout_ms, int count) {
    return c_callback(0, 0, [&] {
        return sleep_before_retry(count, static_cast<int>(reinterpret_cast<std::intptr_t>(timeout_ms))) ? 1 : 0;
    });
}

}  // namespace

bool read_met_schema_change(const SqliteError& error) { return error.code == SQLITE_SCHEMA; }

// On true the caller must end the transaction. A failed SELECT can leave the BEGIN in force, hence
// the ROLLBACK on that path.
bool begin_read_on_current_schema(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) return false;
    // Reading the schema table makes the transaction hold a snapshot, and the
    // schema read for the statement is that of the snapshot.
    if (sqlite3_exec(db, "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

std::expected<void, SqliteError> set_busy_timeout(sqlite3* db, std::chrono::nanoseconds timeout) {
    const int ms = busy_timeout_millis(timeout);
    const int rc = ms > 0 ? sqlite3_busy_handler(db, retry_while_locked, reinterpret_cast<void*>(std::intptr_t{ms}))
                          : sqlite3_busy_handler(db, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db));
    return {};
}

}  // namespace vantu
