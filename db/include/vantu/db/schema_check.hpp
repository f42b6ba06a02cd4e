#pragma once

// The check a database file passes before it is opened for writing: it must be
// new, or a database of this program whose schema is the one the migrations
// built at its recorded version. The check only reads.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "vantu/storage/error.hpp"

namespace vantu {

// Reads the database at `path` (a "file:" URI too) on a read-only connection
// and refuses it when
//  - it is not an SQLite database, or holds tables but no `_schema_migrations`
//    history, or a history table of another shape (another program's file);
//  - its history holds a version that no migration of this program has (a
//    newer program, or another one, wrote it);
//  - its history is empty while other tables exist, or lacks a version below
//    the newest it holds (the history was changed by hand; migrating would run
//    statements a second time);
//  - a table or column that the migrations create up to its recorded version
//    is missing (compared by name, in any order; extra tables and columns are
//    allowed);
//  - a namespace with rows in `notes` or `entities` has no full-text table, or
//    a full-text or vector table lacks a column its store creates.
// A missing or empty file, or one without tables, passes; so does a file that
// cannot be opened at all, which the pool's open then reports. The expected schema
// is taken from the migrations themselves, run on an in-memory database.
// Nothing is written to the file; the "-wal" and "-shm" files that the
// read-only connection may create are removed again when the file is refused
// and they did not exist before. The error is InvalidData (Sqlite when the file
// cannot be read) and its text starts with "database {path}: ".
// `open_as`, when given, is the name the file is opened by instead of `path`:
// a "file:" URI of it with options (one with "immutable=1" creates no side
// file even when the file passes); the error still names `path`.
std::expected<void, DbError> check_database_file(const std::filesystem::path& path,
                                                 std::chrono::milliseconds busy_timeout,
                                                 const std::string& open_as = {});

// `error` with "database {path}: " put in front of its text.
DbError naming_database(DbError error, const std::filesystem::path& path);

}  // namespace vantu
