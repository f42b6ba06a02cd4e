/*
 * Turns failures into values that carry a kind and the details belonging to it, and renders each
 * of them in two ways: a readable sentence and a structured debug form. A SqliteError can sit
 * inside a DbError, and either can travel as the ErrorSource of a Driver StorageError, so both
 * renderings nest from the outside in. The kind decides which members mean anything; the factories
 * set the two together, and every later switch relies on that pairing. The failure_may_pass
 * overloads at the end follow the same nesting inwards to tell passing conditions, such as a
 * locked database, from lasting ones.
 */
#include "vantu/storage/error.hpp"

#include <array>

namespace vantu {

// The enum's numeric value is the index into the table, so the names must stand in the declaration
// order of StorageCapability. A new capability needs its name at the matching position, or it and
// those after it are mislabelled.
std::string_view capability_name(StorageCapability capability) {
    static constexpr std::array<std::string_view, 8> names = {"Sql",    "Notes",   "Entities", "Graph",
                                                              "Events", "Vectors", "Sparse",   "Text"};
    auto i = static_cast<std::size_t>(capability);
    // A value past the table, such as one cast from a bad integer, gives "Unknown" instead of an
    // out-of-bounds read. The views point at string literals, so callers may keep them.
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::string to_string(StorageCapability capability) { return std::string(capability_name(capability)); }

namespace {

// Lets a bare message serve as an ErrorSource. It has no debug() of its own; to_string() is all
// that ErrorSource::of needs from it.
struct TextError {
    std::string message;
    std::string to_string() const { return message; }
};

// Wraps text in double quotes for the debug forms. Only the quote and the backslash are escaped,
// so a newline or other control character passes through as it is.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // The backslash itself must be escaped too: otherwise a text ending in one would seem to
        // escape the closing quote. The three characters a"b come out as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

ErrorSource ErrorSource::text(std::string message) { return of(TextError{std::move(message)}); }

// A source that holds nothing gives an empty text here but the word None in debug(), so neither
// call needs a check beforehand.
std::string ErrorSource::to_string() const { return inner_ ? inner_->to_string() : std::string(); }
std::string ErrorSource::debug() const { return inner_ ? inner_->debug() : std::string("None"); }

// ---------------------------------------------------------------- SqliteError

SqliteError SqliteError::from_code(int extended_code, std::optional<std::string> message) {
    // SQLite keeps the primary result code in the low eight bits of an extended one: 2067 (a
    // unique constraint) gives 2067 & 0xff = 19, the general constraint code. Both are kept, the
    // primary for decisions and the extended for reports.
    return SqliteError{extended_code & 0xff, extended_code, std::move(message)};
}

// Masks the code itself, so primary and extended codes are both accepted: 2067 is described by the
// text for 19.
std::string_view SqliteError::describe(int code) {
    switch (code & 0xff) {
        case 0: return "Not an error";
        case 1: return "SQL error or missing database";
        case 2: return "Internal logic error in SQLite";
        case 3: return "Access permission denied";
        case 4: return "Callback routine requested an abort";
        case 5: return "The database file is locked";
        case 6: return "A table in the database is locked";
        case 7: return "A malloc() failed";
        case 8: return "Attempt to write a readonly database";
        case 9: return "Operation terminated by sqlite3_interrupt()";
        case 10: return "Some kind of disk I/O error occurred";
        case 11: return "The database disk image is malformed";
        case 12: return "Unknown opcode in sqlite3_file_control()";
        case 13: return "Insertion failed because database is full";
        case 14: return "Unable to open the database file";
        case 15: return "Database lock protocol error";
        case 16: return "Database is empty";
        case 17: return "The database schema changed";
        case 18: return "String or BLOB exceeds size limit";
        case 19: return "Abort due to constraint violation";
        case 20: return "Data type mismatch";
        case 21: return "Library used incorrectly";
        case 22: return "Uses OS features not supported on host";
        case 23: return "Authorization denied";
        case 24: return "Auxiliary database format error";
        case 25: return "2nd parameter to sqlite3_bind out of range";
        case 26: return "File opened that is not a database file";
        case 27: return "Notifications from sqlite3_log()";
        case 28: return "Warnings from sqlite3_log()";
        case 100: return "sqlite3_step() has another row ready";
        case 101: return "sqlite3_step() has finished executing";
        default: return "Unknown error code";
    }
}

std::string SqliteError::to_string() const {
    // A stored message replaces the whole text, numbers included; the codes then show only in
    // debug(). Without one, 2067 reads "Error code 2067: Abort due to constraint violation".
    if (message) return *message;
    return "Error code " + std::to_string(extended_code) + ": " + std::string(describe(extended_code));
}

std::string SqliteError::debug() const {
    return "SqliteFailure { code: " + std::to_string(code) + ", extended_code: " + std::to_string(extended_code) +
           ", message: " + (message ? quoted(*message) : std::string("None")) + " }";
}

// -------------------------------------------------------------------- DbError

DbError DbError::from_sqlite(SqliteError error) {
    DbError e;
    e.kind = Kind::Sqlite;
    e.sqlite = std::move(error);
    return e;
}

DbError DbError::invalid_data(std::string text) {
    DbError e;
    e.kind = Kind::InvalidData;
    e.text = std::move(text);
    return e;
}

DbError DbError::from_io(std::error_code error) {
    DbError e;
    e.kind = Kind::Io;
    e.io = error;
    return e;
}

// The error text shares the member that invalid_data uses, so only the kind tells the two apart;
// version counts for this kind alone.
DbError DbError::migration(std::uint32_t version, std::string error) {
    DbError e;
    e.kind = Kind::Migration;
    e.version = version;
    e.text = std::move(error);
    return e;
}

namespace {
struct IoError {
    std::error_code code;
    std::string to_string() const { return code.message(); }
};
}  // namespace

// Only the kinds that wrap another error have a source. InvalidData and Migration hold plain text
// that to_string() already shows in full.
std::optional<ErrorSource> DbError::source() const {
    switch (kind) {
        case Kind::Sqlite: return ErrorSource::of(sqlite);
        case Kind::Io: return ErrorSource::of(IoError{io});
        default: return std::nullopt;
    }
}

std::string DbError::to_string() const {
    switch (kind) {
        case Kind::Sqlite: return "sqlite error: " + sqlite.to_string();
        case Kind::InvalidData: return "invalid data: " + text;
        case Kind::Io: return "io error: " + io.message();
        case Kind::Migration: return "migration v" + std::to_string(version) + " failed: " + text;
    }
    // Reached only when kind holds a value that none of the cases names.
    return text;
}

std::string DbError::debug() const {
    switch (kind) {
        case Kind::Sqlite: return "Sqlite(" + sqlite.debug() + ")";
        case Kind::InvalidData: return "InvalidData(" + quoted(text) + ")";
        case Kind::Io: return "Io(" + io.message() + ")";
        case Kind::Migration:
            return "Migration { version: " + std::to_string(version) + ", error: " + quoted(text) + " }";
    }
    return {};
}

// --------------------------------------------------------------- StorageError

namespace {
// Starts each factory from a default StorageError, so members that a kind does not use keep their
// defaults.
StorageError make(StorageError::Kind kind) {
    StorageError e;
    e.kind = kind;
    return e;
}
}  // namespace

StorageError StorageError::not_found(StorageCapability capability, std::string_view resource, std::string key) {
    auto e = make(Kind::NotFound);
    e.capability = capability;
    e.resource = resource;
    e.key = std::move(key);
    return e;
}

StorageError StorageError::already_exists(StorageCapability capability, std::string_view resource, std::string key) {
    // Both kinds carry the same members, so this one is built as the other and then relabelled. A
    // change to what not_found fills in therefore changes this one too.
    auto e = not_found(capability, resource, std::move(key));
    e.kind = Kind::AlreadyExists;
    return e;
}

StorageError StorageError::conflict(StorageCapability capability, std::string operation, std::string message) {
    auto e = make(Kind::Conflict);
    e.capability = capability;
    e.operation = std::move(operation);
    e.message = std::move(message);
    return e;
}

// Shares its members with conflict; the kind must be overwritten after the call, since conflict
// sets its own.
StorageError StorageError::invalid_input(StorageCapability capability, std::string operation, std::string message) {
    auto e = conflict(capability, std::move(operation), std::move(message));
    e.kind = Kind::InvalidInput;
    return e;
}

StorageError StorageError::unsupported(StorageCapability capability, std::string operation, std::string message) {
    auto e = conflict(capability, std::move(operation), std::move(message));
    e.kind = Kind::Unsupported;
    return e;
}

// Sets no capability, and to_string() and debug() leave it out for this kind; the same holds for
// timeout and transaction.
StorageError StorageError::pool(std::string operation, std::string message) {
    auto e = make(Kind::Pool);
    e.operation = std::move(operation);
    e.message = std::move(message);
    return e;
}

StorageError StorageError::timeout(std::string operation) {
    auto e = make(Kind::Timeout);
    e.operation = std::move(operation);
    return e;
}

StorageError StorageError::transaction(std::string operation, std::string message) {
    auto e = pool(std::move(operation), std::move(message));
    e.kind = Kind::Transaction;
    return e;
}

// Takes no operation, so the texts for this kind and for index_maintenance name only the
// capability and the message.
StorageError StorageError::serialization(StorageCapability capability, std::string message) {
    auto e = make(Kind::Serialization);
    e.capability = capability;
    e.message = std::move(message);
    return e;
}

StorageError StorageError::index_maintenance(StorageCapability capability, std::string message) {
    auto e = serialization(capability, std::move(message));
    e.kind = Kind::IndexMaintenance;
    return e;
}

// Keeps the underlying error as an object instead of flattening it to text, which is what lets
// failure_may_pass look at its type and code later.
StorageError StorageError::driver(StorageCapability capability, std::string operation, ErrorSource source) {
    auto e = make(Kind::Driver);
    e.capability = capability;
    e.operation = std::move(operation);
    e.source = std::move(source);
    return e;
}

// The capability name is worked out up front, though the Pool, Timeout and Transaction texts do
// not use it. For Driver the source's own text ends the sentence, so a nested DbError adds its
// prefix, as in "sqlite error: ".
std::string StorageError::to_string() const {
    const std::string cap(capability_name(capability));
    switch (kind) {
        case Kind::NotFound: return cap + " resource not found: " + resource + " (" + key + ")";
        case Kind::AlreadyExists: return cap + " resource already exists: " + resource + " (" + key + ")";
        case Kind::Conflict: return "conflict in " + cap + " during " + operation + ": " + message;
        case Kind::InvalidInput: return "invalid input for " + cap + " during " + operation + ": " + message;
        case Kind::Unsupported: return "unsupported operation for " + cap + ": " + operation + " (" + message + ")";
        case Kind::Pool: return "pool failure during " + operation + ": " + message;
        case Kind::Timeout: return "timeout during " + operation;
        case Kind::Transaction: return "sql transaction failure during " + operation + ": " + message;
        case Kind::Serialization: return "serialization failure in " + cap + ": " + message;
        case Kind::IndexMaintenance: return "index maintenance failure in " + cap + ": " + message;
        case Kind::Driver: return "backend driver error in " + cap + " during " + operation + ": " + source.to_string();
    }
    return message;
}

// Kinds with the same members share a branch and differ only in the name printed, mirroring how
// the factories build on each other. Texts are quoted, while the capability stands bare.
std::string StorageError::debug() const {
    const std::string cap(capability_name(capability));
    switch (kind) {
        case Kind::NotFound:
        case Kind::AlreadyExists:
            return std::string(kind == Kind::NotFound ? "NotFound" : "AlreadyExists") + " { capability: " + cap +
                   ", resource: " + quoted(resource) + ", key: " + quoted(key) + " }";
        case Kind::Conflict:
        case Kind::InvalidInput:
        case Kind::Unsupported: {
            const char* name = kind == Kind::Conflict       ? "Conflict"
                               : kind == Kind::InvalidInput ? "InvalidInput"
                                                            : "Unsupported";
            return std::string(name) + " { capability: " + cap + ", operation: " + quoted(operation) +
                   ", message: " + quoted(message) + " }";
        }
        case Kind::Pool:
        case Kind::Transaction:
            return std::string(kind == Kind::Pool ? "Pool" : "Transaction") + " { operation: " + quoted(operation) +
                   ", message: " + quoted(message) + " }";
        case Kind::Timeout: return "Timeout { operation: " + quoted(operation) + " }";
        case Kind::Serialization:
        case Kind::IndexMaintenance:
            return std::string(kind == Kind::Serialization ? "Serialization" : "IndexMaintenance") +
                   " { capability: " + cap + ", message: " + quoted(message) + " }";
        case Kind::Driver:
            return "Driver { capability: " + cap + ", operation: " + quoted(operation) + ", source: " + source.debug() +
                   " }";
    }
    return {};
}

namespace {

// SQLite's primary result codes SQLITE_BUSY and SQLITE_LOCKED.
constexpr int kSqliteBusyCode = 5;
constexpr int kSqliteLockedCode = 6;

// Compares the primary code, so extended variants count as well: 517 & 0xff = 5, which is busy.
bool sqlite_failure_may_pass(const SqliteError& error) {
    return error.code == kSqliteBusyCode || error.code == kSqliteLockedCode;
}

}  // namespace

bool failure_may_pass(const DbError& error) {
    switch (error.kind) {
        case DbError::Kind::Sqlite: return sqlite_failure_may_pass(error.sqlite);
        // A wait for the writer that ended is recognised by how its text ends, as it has no kind
        // of its own. Anything appended after kWriterWaitEnded would turn the answer to false.
        case DbError::Kind::InvalidData: return error.text.ends_with(kWriterWaitEnded);
        default: return false;
    }
}

// Pool and Timeout pass whatever their message says. Driver depends on its source, which may hold
// a DbError or a bare SqliteError; with any other source, or none, the answer is false.
// Transaction is false even when a lock caused it, because it carries only text.
bool failure_may_pass(const StorageError& error) {
    switch (error.kind) {
        case StorageError::Kind::Pool:
        case StorageError::Kind::Timeout: return true;
        case StorageError::Kind::Driver:
            if (const DbError* db = error.source.get<DbError>()) return failure_may_pass(*db);
            if (const SqliteError* sqlite = error.source.get<SqliteError>()) return sqlite_failure_may_pass(*sqlite);
            return false;
        default: return false;
    }
}

}  // namespace vantu
