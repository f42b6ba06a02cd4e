#pragma once

#include <sqlite3.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "vantu/storage/error.hpp"

namespace vantu {

// Open flags of the pool's writer and of the read-write standalone connections.
inline constexpr int kWriterOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kReaderOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Read-write without creating the file.
inline constexpr int kOpenWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Most host parameters a statement may use on any of our connections.
inline constexpr int kMaxSqlVariables = 32766;

// Sole owner of one SQLite connection; closes it when destroyed.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept : db_(other.release()) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    sqlite3* release() {
        sqlite3* db = db_;
        db_ = nullptr;
        return db;
    }
    void close();

private:
    sqlite3* db_ = nullptr;
};

// Sets up the SQLite library once per process, before it first starts: its
// memory statistics are off (nothing reads them, and keeping them took a
// process-wide lock on every allocation, which made the connections of one
// process wait for each other). Every path of this library that opens a
// connection or registers an extension calls it first; calling it after
// SQLite has started changes nothing.
void configure_sqlite_library();

// The connection's last failure as SQLite reports it (codes and message).
SqliteError last_error(sqlite3* db);

// Opens one connection with sqlite3_open_v2. Every connection then gets
// foreign keys on and the host-parameter limit of 32766, whatever the
// library's build defaults are, and the text index's excerpt function
// (vantu_snippet, which the text searches use). A path holding a NUL character, and every
// failure of the open, give DbError::Sqlite.
std::expected<Connection, DbError> open_connection(std::string_view path, int flags);

// Runs `PRAGMA name='value'`; a row it yields is ignored.
std::expected<void, SqliteError> set_pragma(sqlite3* db, std::string_view name, std::string_view value);

// Whole milliseconds of a busy timeout. A value above INT32_MAX ms is a broken
// invariant and stops the process.
int busy_timeout_millis(std::chrono::nanoseconds timeout);
// The wait of a connection that finds the database locked by another
// connection or process, before retry `count` (from 0): short sleeps (a
// quarter millisecond at first, then one millisecond) until about
// `timeout_ms` has passed (false then), so a waiter takes the lock soon after
// it is freed instead of sleeping up to 100 ms per try and losing it to
// whoever asks next.
bool sleep_before_retry(int count, int timeout_ms);
// The sleep of that wait before retry `count`, without the reckoning.
void pause_before_retry(int count);
std::expected<void, SqliteError> set_busy_timeout(sqlite3* db, std::chrono::nanoseconds timeout);

// Whether a read outside a transaction failed because another connection
// committed a change of the schema while the read's statement was prepared:
// SQLite prepares such a statement again by itself, but not when the
// constructor of a virtual table (a text index, a vector table) met the
// change, which fails the read with SQLITE_SCHEMA "vtable constructor
// failed".
bool read_met_schema_change(const SqliteError& error);
// Begins a read transaction on `db`, in autocommit mode, on the schema as it
// is now: a read run in it meets no change of the schema. The caller ends it
// (ROLLBACK). False, and nothing open, when it cannot be begun.
bool begin_read_on_current_schema(sqlite3* db);

}  // namespace vantu
