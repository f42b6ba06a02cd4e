/*
 * Runs SQL text against an open connection and converts values both ways. A single statement goes
 * through `prepare_bound`, which gets it by way of the statement cache and binds the parameters;
 * it is then stepped, and its owner releases it to the cache on return. Scripts are compiled piece
 * by piece without the cache. SQLite's errors are read from the connection right after the failing
 * call, because later calls on it may overwrite them.
 */
#include "vantu/db/exec.hpp"
#include "vantu/db/write_scope.hpp"
#include "statement_cache.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include "vantu/types/uuid.hpp"

namespace vantu {

namespace {

// Longest text or blob handed to SQLite at all (2^31 - 2 bytes).
constexpr std::size_t kMaxBindLength = 2'147'483'646;

SqliteError too_big() { return SqliteError::from_code(SQLITE_TOOBIG); }

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// A statement of one whole text, from and back to the connection's cache.
struct CachedStmtDeleter {
    void operator()(sqlite3_stmt* s) const { stmt_cache::release(s); }
};
using CachedStmt = std::unique_ptr<sqlite3_stmt, CachedStmtDeleter>;

// Prepares the first statement of `sql`; `tail` receives the rest. A text of
// only blanks or comments gives a null statement.
std::expected<Stmt, SqliteError> prepare(sqlite3* db, std::string_view sql, std::string_view* tail = nullptr) {
    if (sql.size() > kMaxBindLength) return std::unexpected(too_big());
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &rest);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db));
    // `rest` points into the caller's text, so the tail is a view and not a copy: after the first
    // statement of "A; B" it is " B".
    if (tail) *tail = rest ? sql.substr(static_cast<std::size_t>(rest - sql.data())) : std::string_view();
    return stmt;
}

std::expected<CachedStmt, SqliteError> prepare_bound(sqlite3* db, const SqlStatement& statement) {
    if (statement.sql.size() > kMaxBindLength) return std::unexpected(too_big());
    sqlite3_stmt* raw = nullptr;
    const int rc = stmt_cache::prepare(db, statement.sql, &raw);
    CachedStmt stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db));
    if (!stmt) return stmt;  // nothing to run
    if (auto r = sql_bind(db, stmt.get(), statement.params); !r) return std::unexpected(r.error());
    return stmt;
}

std::int64_t micros_since_epoch(SqlTimestamp t) {
    return std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
}

int bind_text(sqlite3_stmt* stmt, int i, const std::string& s) {
    if (s.size() > kMaxBindLength) return SQLITE_TOOBIG;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which the temporary string
    // from `format_uuid` depends on.
    return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::expected<void, SqliteError> run_plain(sqlite3* db, const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db));
    return {};
}

}  // namespace

std::expected<void, SqliteError> sql_bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
    for (std::size_t k = 0; k < params.size(); ++k) {
        // SQLite numbers parameters from 1. A value beyond the statement's last parameter fails
        // with SQLITE_RANGE.
        const int i = static_cast<int>(k + 1);
        const SqlValue& v = params[k];
        int rc = SQLITE_OK;
        // The kind is not stored. `sql_column` gives a Bool or Timestamp back as an integer, and a
        // Json or Uuid back as text, so the reader has to know what the column means.
        switch (v.kind()) {
            case SqlValue::Kind::Null: rc = sqlite3_bind_null(stmt, i); break;
            case SqlValue::Kind::Bool: rc = sqlite3_bind_int64(stmt, i, *v.as_bool() ? 1 : 0); break;
            case SqlValue::Kind::Integer: rc = sqlite3_bind_int64(stmt, i, *v.as_integer()); break;
            case SqlValue::Kind::Float: rc = sqlite3_bind_double(stmt, i, *v.as_float()); break;
            case SqlValue::Kind::Text: rc = bind_text(stmt, i, *v.as_text()); break;
            case SqlValue::Kind::Blob: {
                const SqlBlob& b = *v.as_blob();
                if (b.size() > kMaxBindLength) {
                    rc = SQLITE_TOOBIG;
                } else if (b.empty()) {
                    // An empty vector may have a null data pointer, and binding a null pointer
                    // would store NULL instead of an empty blob.
                    rc = sqlite3_bind_zeroblob(stmt, i, 0);
                } else {
                    rc = sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_TRANSIENT);
                }
                break;
            }
            case SqlValue::Kind::Json: {
                std::string text;
                try {
                    text = v.as_json()->dump();
                } catch (const std::exception&) {
                    text.clear();
                }
                rc = bind_text(stmt, i, text);
                break;
            }
            case SqlValue::Kind::Uuid: rc = bind_text(stmt, i, format_uuid(*v.as_uuid())); break;
            case SqlValue::Kind::Timestamp:
                rc = sqlite3_bind_int64(stmt, i, micros_since_epoch(*v.as_timestamp()));
                break;
        }
        // The size checks above refuse a value before SQLite sees it, so the connection's last
        // error would describe some other call.
        if (rc == SQLITE_TOOBIG) return std::unexpected(too_big());
        if (rc != SQLITE_OK) return std::unexpected(last_error(db));
    }
    return {};
}

// Valid input comes back unchanged, which `open_connection` uses as its test. For the bytes 61 E2
// 82 7A, 61 is copied, E2 announces three bytes, 82 fits and 7A does not; the two bytes E2 82
// become one U+FFFD, and 7A is copied as the next character.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            std::size_t end = i + 1;
            // Passes eight ASCII bytes at a time: a set top bit in any byte of the word ends the
            // loop, and the byte loop after it finds the exact end. memcpy allows reading from an
            // unaligned position.
            for (std::uint64_t w = 0; end + 8 <= n; end += 8) {
                std::memcpy(&w, p + end, 8);
                if ((w & 0x8080808080808080ULL) != 0) break;
            }
            while (end < n && p[end] < 0x80) ++end;
            out.append(s.data() + i, end - i);
            i = end;
            continue;
        }
        // Expected length and the allowed range of the second byte.
        std::size_t len = 0;
        // The narrowed ranges rule out overlong forms (after E0 and F0), surrogates (after ED) and
        // code points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // No sequence starts with this byte: it is a stray continuation byte, C0, C1 or above F4.
        // It alone becomes one U+FFFD.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Longest valid prefix: a maximal subpart counts as one bad sequence.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            unsigned char b = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++k;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(p + i), len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        // `k` is at least 1, so the loop moves on. The byte that broke a sequence is not counted
        // and is looked at again as a possible start.
        i += k;
    }
    return out;
}

SqlValue sql_column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return SqlValue::integer(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return SqlValue::real(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            // The text is fetched before its length, since the fetch may convert the value and
            // change its byte count. The buffer belongs to SQLite and may be gone after the next
            // step, so the value is copied.
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            int len = sqlite3_column_bytes(stmt, i);
            return SqlValue::text(sanitize_utf8(std::string_view(t ? t : "", static_cast<std::size_t>(len))));
        }
        case SQLITE_BLOB: {
            const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            int len = sqlite3_column_bytes(stmt, i);
            // SQLite returns a null pointer for a blob of length zero.
            return SqlValue::blob(b ? SqlBlob(b, b + len) : SqlBlob{});
        }
        default: return SqlValue::null();
    }
}

// Steps until SQLITE_DONE and holds all rows in memory, so no statement stays active after the
// return. An error midway discards the rows read so far. A text with nothing to run gives an empty
// list.
std::expected<std::vector<SqlRow>, SqliteError> sql_query_all(sqlite3* db, const SqlStatement& statement) {
    auto stmt = prepare_bound(db, statement);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SqlRow> rows;
    if (!*stmt) return rows;
    sqlite3_stmt* s = stmt->get();
    const int count = sqlite3_column_count(s);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(s, i);
        names.emplace_back(name ? name : "");
    }
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(last_error(db));
        SqlRow row;
        row.columns.reserve(names.size());
        for (int i = 0; i < count; ++i) row.columns.emplace_back(names[static_cast<std::size_t>(i)], sql_column(s, i));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Reads the whole result and keeps its first row, so a query that could match many rows should
// carry its own LIMIT.
std::expected<std::optional<SqlRow>, SqliteError> sql_query_row(sqlite3* db, const SqlStatement& statement) {
    auto rows = sql_query_all(db, statement);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<SqlRow>();
    return std::optional<SqlRow>(std::move(rows->front()));
}

std::expected<std::uint64_t, SqliteError> sql_execute(sqlite3* db, const SqlStatement& statement) {
    auto stmt = prepare_bound(db, statement);
    if (!stmt) return std::unexpected(stmt.error());
    if (!*stmt) return static_cast<std::uint64_t>(sqlite3_changes64(db));
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return static_cast<std::uint64_t>(sqlite3_changes64(db));
    // SQLite sees no error in a returned row, so the code and message are made here.
    if (rc == SQLITE_ROW) {
        return std::unexpected(
            SqliteError::from_code(SQLITE_MISUSE, "Execute returned results - did you mean to call query?"));
    }
    return std::unexpected(last_error(db));
}

// Stops at the first failure without undoing the statements before it; that is up to the caller's
// transaction. On success the counts are added: 2 rows and then 3 give 5.
std::expected<std::uint64_t, SqliteError> sql_execute_each(sqlite3* db, const std::vector<SqlStatement>& statements) {
    std::uint64_t total = 0;
    for (const auto& s : statements) {
        auto n = sql_execute(db, s);
        if (!n) return n;
        total += *n;
    }
    return total;
}

std::expected<std::uint64_t, SqliteError> sql_execute_batch(sqlite3* db, const std::vector<SqlStatement>& statements,
                                                            bool /*rollback_failed_begin*/) {
    // The second lambda passes the error through as it is, because work and step both fail with a
    // SqliteError here.
    return in_tx_step(
        db, [&] { return sql_execute_each(db, statements); }, [](SqliteError e) { return e; });
}

// Each statement is compiled only after those before it have run, so a script may create a table
// and then fill it. Each is stepped once, which leaves a query at its first row. There is no
// transaction around the script: after an error, the earlier statements are not undone here.
std::expected<void, SqliteError> sql_execute_script(sqlite3* db, std::string_view script) {
    std::string_view rest = script;
    while (!rest.empty()) {
        std::string_view tail;
        auto stmt = prepare(db, rest, &tail);
        if (!stmt) return std::unexpected(stmt.error());
        if (*stmt) {
            int rc = sqlite3_step(stmt->get());
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(last_error(db));
        }
        // A tail that is no shorter than the text means no progress, and going on would repeat the
        // same text forever.
        if (tail.size() >= rest.size()) break;
        rest = tail;
    }
    return {};
}

// Runs the statements of the text in turn up to the first error and drops any rows. The text goes
// over as a C string, so it ends at its first NUL.
std::expected<void, SqliteError> sql_exec(sqlite3* db, const std::string& sql) { return run_plain(db, sql.c_str()); }

}  // namespace vantu
