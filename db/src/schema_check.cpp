// The read-only check of a database file against the schema its migrations
// built. The expected schema is never written down here: it is read from an
// in-memory database that the migrations (and, for the per-namespace and
// per-model tables, the store constructors) have just built.
#include "vantu/db/schema_check.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "migration_compute.hpp"
#include "sqlite_exec.hpp"
#include "store_schema.hpp"
#include "vantu/db/connection.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/db/vector_extension.hpp"

namespace vantu {

using namespace schema_detail;

namespace {

// One table with its columns. Names are lowered once when the entry is built, so that plain set
// lookups agree with SQLite's own comparison of names.
struct ShapeTable {
    std::string name;               // lower case
    std::set<std::string> columns;  // lower case
};

// SQLite compares table and column names without regard to ASCII case.
std::string shape_lower(std::string_view text) {
    // Just A to Z change, whatever the locale; the bytes of other UTF-8 characters stay as they
    // are.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Collects the first column of each row as text, with NULL turned into an empty string. `arg`,
// when given, is bound to ?1, so the SQL must then contain that parameter.
std::expected<std::vector<std::string>, SqliteError> shape_rows(sqlite3* db, std::string_view sql,
                                                                std::optional<std::string_view> arg = std::nullopt) {
    auto stmt = SchemaStatement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (arg) stmt->bind(1, *arg);
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(stmt->column_text(0).value_or(""));
    }
}

std::expected<std::set<std::string>, SqliteError> shape_columns(sqlite3* db, std::string_view table) {
    auto names = shape_rows(db, "SELECT name FROM pragma_table_info(?1)", table);
    if (!names) return std::unexpected(names.error());
    std::set<std::string> out;
    for (const auto& name : *names) out.insert(shape_lower(name));
    return out;
}

// Every table of the main schema but SQLite's own, the tables that a virtual
// table keeps its data in coming after the others.
std::expected<std::vector<ShapeTable>, SqliteError> shape_of(sqlite3* db) {
    // The underscore is a wildcard in LIKE, hence the escape. Ordering by type = 'shadow' sorts 0
    // before 1, so when a virtual table and its shadow tables are all gone, the refusal names the
    // virtual table.
    auto names = shape_rows(db,
                            "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type <> 'view' "
                            "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type = 'shadow', name");
    if (!names) return std::unexpected(names.error());
    std::vector<ShapeTable> shape;
    for (const auto& name : *names) {
        auto columns = shape_columns(db, name);
        if (!columns) return std::unexpected(columns.error());
        shape.push_back({shape_lower(name), std::move(*columns)});
    }
    return shape;
}

// Each call opens a separate, private in-memory database that disappears with its Connection, so
// one build cannot influence another.
std::expected<Connection, DbError> shape_scratch_db() { return open_connection(":memory:", kWriterOpenFlags); }

// The tables and columns that the migrations up to `version` create. A column
// is expected only when the migrations also create it on tables that the
// store constructors made first (as on databases whose stores were opened
// before their first migration).
std::expected<std::vector<ShapeTable>, DbError> migrated_shape(std::uint32_t version) {
    // The reference build: migrations alone on an empty database. Failure here is an error for the
    // caller, because without this shape there is nothing to compare with.
    auto fresh = shape_scratch_db();
    if (!fresh) return std::unexpected(fresh.error());
    if (auto ran = run_migrations_through(fresh->get(), version); !ran) return std::unexpected(ran.error());
    auto shape = shape_of(fresh->get());
    if (!shape) return std::unexpected(DbError::from_sqlite(shape.error()));

    // When that other build fails, the first shape stands alone.
    auto stores_first = shape_scratch_db();
    if (!stores_first) return std::move(*shape);
    // The second build runs in the opposite order, store tables before migrations. It can only
    // remove columns from the expectation, so giving up on it makes the check stricter, not
    // weaker.
    for (const char* batch : {kNoteStoreSchema, kEntityStoreSchema, kGraphStoreSchema, kEventStoreSchema})
        if (!run_schema_batch(stores_first->get(), batch)) return std::move(*shape);
    if (!run_migrations_through(stores_first->get(), version)) return std::move(*shape);
    for (ShapeTable& table : *shape) {
        auto other = shape_columns(stores_first->get(), table.name);
        // An empty set means that the second build has no such table, so the columns of the first
        // build stand.
        if (!other || other->empty()) continue;
        // Suppose a migration creates a table with columns a and b, but the stores' own batch
        // makes it with a only and no migration adds b later. Then b is dropped from the
        // expectation, and a file with either history passes.
        std::erase_if(table.columns, [&](const std::string& c) { return !other->contains(c); });
    }
    return std::move(*shape);
}

// The columns of table `name`, which `statement` creates, on a scratch database.
std::expected<std::set<std::string>, DbError> store_table_columns(const std::string& statement, std::string_view name) {
    auto scratch = shape_scratch_db();
    if (!scratch) return std::unexpected(scratch.error());
    if (auto ran = run_schema_batch(scratch->get(), statement); !ran) return std::unexpected(ran.error());
    auto columns = shape_columns(scratch->get(), name);
    if (!columns) return std::unexpected(DbError::from_sqlite(columns.error()));
    return *columns;
}

// Distinct values of `namespace` in `table`, each found through the index.
std::expected<std::vector<std::string>, SqliteError> shape_namespaces(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    for (;;) {
        std::string sql = "SELECT MIN(namespace) FROM " + table;
        if (!out.empty()) sql += " WHERE namespace > ?1";
        auto stmt = SchemaStatement::prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (!out.empty()) stmt->bind(1, out.back());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        // An aggregate without GROUP BY returns one row even when nothing matches, so the end
        // shows as a NULL value and not as a missing row.
        std::optional<std::string> value = *row ? stmt->column_text(0) : std::nullopt;
        if (!value) return out;
        out.push_back(std::move(*value));
    }
}

// The set iterates in sorted order, so the same names give the same message each time.
std::string shape_list(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Refusals are of the InvalidData kind, whose text naming_database later puts the path in front
// of.
DbError shape_refusal(std::string problem) {
    return DbError::invalid_data(std::move(problem) + "; the file was left unchanged");
}

// The whole check on an open read-only connection, inside one read transaction.
std::expected<void, DbError> inspect_schema(sqlite3* db) {
    auto listed = shape_rows(db,
                             "SELECT name FROM sqlite_master WHERE type = 'table' "
                             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (!listed) return std::unexpected(DbError::from_sqlite(listed.error()));
    std::set<std::string> tables;
    for (const auto& name : *listed) tables.insert(shape_lower(name));
    // A file without tables is accepted, since there is no schema in it to contradict the
    // migrations.
    if (tables.empty()) return {};
    if (!tables.contains("_schema_migrations")) {
        // At most five names, the first in sorted order, keep the message short; the ellipsis
        // shows that there are more.
        std::set<std::string> some;
        for (const auto& name : tables)
            if (some.size() < 5) some.insert(name);
        const std::string listed_tables = shape_list(some) + (tables.size() > 5 ? ", …" : "");
        return std::unexpected(shape_refusal("it holds tables (" + listed_tables +
                                             ") but no _schema_migrations table, so another program made it"));
    }

    // Taking the first and last entries as the known range relies on MIGRATIONS being non-empty
    // and in ascending order of version.
    const std::uint32_t first_known = MIGRATIONS.front().version;
    const std::uint32_t last_known = MIGRATIONS.back().version;
    std::uint32_t current = 0;
    std::set<std::uint32_t> recorded;
    {
        // The typeof column is needed because reading a value as an integer would convert it: a
        // stored text such as '3x' would come out as 3 and pass for a known version.
        auto stmt = SchemaStatement::prepare(db, "SELECT version, typeof(version) = 'integer' FROM _schema_migrations");
        // A table of that name without a version column already fails here, at prepare.
        if (!stmt)
            return std::unexpected(
                shape_refusal("its _schema_migrations table is not this program's (" + stmt.error().to_string() + ")"));
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(DbError::from_sqlite(row.error()));
            if (!*row) break;
            // Compared in 64 bits and narrowed only once known to be listed. Narrowing first would
            // turn 4294967297 into 1, which could match a real migration.
            const std::int64_t version = stmt->column_int(0);
            bool known = stmt->column_int(1) != 0;
            if (known) {
                known = false;
                for (const Migration& m : MIGRATIONS) known = known || std::int64_t(m.version) == version;
            }
            if (!known)
                return std::unexpected(shape_refusal(
                    "its migration history holds version " + stmt->column_text(0).value_or("NULL") +
                    ", which this program does not know (it knows " + std::to_string(first_known) + " to " +
                    std::to_string(last_known) + "), so a newer version of the program or another program wrote it"));
            // Rows arrive in no promised order, so the newest version is tracked as a maximum.
            current = std::max(current, static_cast<std::uint32_t>(version));
            recorded.insert(static_cast<std::uint32_t>(version));
        }
    }
    // The migrations record every version they reach, so a history that is
    // empty beside other tables, or that lacks a version below its newest, was
    // changed by hand: migrating it would run statements a second time.
    if (recorded.empty() && tables.size() > 1) {
        // The history table is left out of this list. Six tables therefore mean five listed names,
        // and the ellipsis starts at seven.
        std::set<std::string> some;
        for (const auto& name : tables)
            if (name != "_schema_migrations" && some.size() < 5) some.insert(name);
        return std::unexpected(
            shape_refusal("its migration history (_schema_migrations) is empty, yet it holds tables (" +
                          shape_list(some) + (tables.size() > 6 ? ", …" : "") +
                          "), so the history was removed and the version of its schema is unknown"));
    }
    // Only versions below the newest recorded one count as missing; those above it are simply
    // still to run. Walking MIGRATIONS instead of counting upwards means that a number no
    // migration uses is not reported.
    std::vector<std::uint32_t> missing;
    for (const Migration& m : MIGRATIONS)
        if (m.version < current && !recorded.contains(m.version)) missing.push_back(m.version);
    if (!missing.empty()) {
        std::string versions;
        // Folds consecutive versions into ranges, where a run of two is written as a pair. For 2,
        // 3, 4, 7, 8 the first pass moves j from 2 to 4 and adds "2 to 4"; the next starts at 7
        // and adds "7, 8", giving "2 to 4, 7, 8".
        for (std::size_t i = 0; i < missing.size(); ++i) {
            std::size_t j = i;
            while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
            versions += (versions.empty() ? "" : ", ") + std::to_string(missing[i]);
            if (j > i) versions += (j == i + 1 ? ", " : " to ") + std::to_string(missing[j]);
            i = j;
        }
        return std::unexpected(shape_refusal("its migration history is incomplete: it records version " +
                                             std::to_string(current) + " but not " +
                                             (missing.size() == 1 ? "version " : "versions ") + versions +
                                             ", so the history was changed and the version of its schema is unknown"));
    }

    // The file is held against the schema of its own version, not the newest one, so an older file
    // is not refused for lacking what its pending migrations will add. The comparison goes one
    // way: additional tables and columns are no reason to refuse.
    auto expected = migrated_shape(current);
    if (!expected) return std::unexpected(expected.error());
    const std::string built_by = " (the migrations up to version " + std::to_string(current) + " create it)";
    for (const ShapeTable& table : *expected) {
        if (!tables.contains(table.name))
            return std::unexpected(shape_refusal("table " + table.name + " is missing" + built_by));
        auto columns = shape_columns(db, table.name);
        if (!columns)
            return std::unexpected(
                shape_refusal("table " + table.name + " cannot be read: " + columns.error().to_string()));
        for (const std::string& column : table.columns) {
            if (columns->contains(column)) continue;
            // A renamed column shows up as one missing and one unexpected name, so the unexpected
            // ones are put in the message as a hint.
            std::set<std::string> unknown;
            for (const std::string& have : *columns)
                if (!table.columns.contains(have)) unknown.insert(have);
            std::string problem = "table " + table.name + " has no column " + column + built_by;
            if (!unknown.empty()) problem += "; its columns that no migration creates: " + shape_list(unknown);
            return std::unexpected(shape_refusal(std::move(problem)));
        }
    }

    // A namespace with records has the full-text table its records were indexed in.
    auto text_columns = store_table_columns(fts_table_statement("probe", "trigram"), "fts_probe");
    if (!text_columns) return std::unexpected(text_columns.error());
    // Pairs a table of records with the function that derives its full-text key, so that one loop
    // serves both kinds.
    struct TextOwner {
        const char* records;
        std::string (*key)(std::string_view);
    };
    for (TextOwner owner : {TextOwner{"notes", notes_text_table_key}, TextOwner{"entities", entities_text_table_key}}) {
        // If the file's version called for this table, its absence was refused above. Here it
        // means that the version does not require the table, so there are no namespaces to look
        // at.
        if (!tables.contains(owner.records)) continue;
        auto namespaces = shape_namespaces(db, owner.records);
        if (!namespaces) return std::unexpected(DbError::from_sqlite(namespaces.error()));
        for (const std::string& ns : *namespaces) {
            // The namespace "Team A" in notes gives the key "notes_Team_A" and the table
            // "fts_notes_team_a". Lowering is needed because `tables` holds lowered names.
            const std::string table = shape_lower("fts_" + owner.key(ns));
            if (!tables.contains(table))
                return std::unexpected(shape_refusal("the full-text table " + table + " of namespace \"" + ns +
                                                     "\" is missing, yet " + owner.records +
                                                     " holds records of that namespace"));
            auto columns = shape_columns(db, table);
            if (!columns)
                return std::unexpected(
                    shape_refusal("the full-text table " + table + " cannot be read: " + columns.error().to_string()));
            for (const std::string& column : *text_columns)
                if (!columns->contains(column))
                    return std::unexpected(shape_refusal("the full-text table " + table + " has no column " + column));
        }
    }

    // Vector tables of an older version are rebuilt by the migrations still to run.
    if (current < last_known || vector_extension_error()) return {};
    auto vector_columns = store_table_columns(vec_table_statement("probe", 4), "vec_probe");
    if (!vector_columns) return std::unexpected(vector_columns.error());
    // A virtual table's shadow tables share its "vec_" prefix but are ordinary tables, so the
    // stored SQL is what tells them apart.
    auto vector_tables = shape_rows(db,
                                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'vec\\_%' "
                                    "ESCAPE '\\' AND sql LIKE 'CREATE VIRTUAL TABLE%' AND sql LIKE '%vec0%'");
    if (!vector_tables) return std::unexpected(DbError::from_sqlite(vector_tables.error()));
    for (const std::string& table : *vector_tables) {
        auto columns = shape_columns(db, table);
        if (!columns)
            return std::unexpected(
                shape_refusal("the vector table " + table + " cannot be read: " + columns.error().to_string()));
        for (const std::string& column : *vector_columns)
            if (!columns->contains(column))
                return std::unexpected(shape_refusal("the vector table " + table + " has no column " + column));
    }
    return {};
}

// The suffix is appended to the whole name, as SQLite does it: "a.db" becomes "a.db-wal", with the
// extension kept.
std::filesystem::path shape_side_file(const std::filesystem::path& path, const char* suffix) {
    return std::filesystem::path(path.string() + suffix);
}

// Removes the empty "-wal" and the "-shm" that a read-only connection leaves
// beside a WAL database.
void drop_check_side_files(const std::filesystem::path& path) {
    // Meant for after the connection is closed, and only if neither file was there before it.
    // Errors are ignored, since the outcome of the check is already settled and at worst a file
    // stays behind.
    std::error_code ec;
    const auto wal = shape_side_file(path, "-wal");
    if (std::filesystem::exists(wal, ec)) {
        auto size = std::filesystem::file_size(wal, ec);
        // A log with content, or one whose size cannot be read, may hold another connection's
        // commits, so both files stay.
        if (ec || size != 0) return;
        std::filesystem::remove(wal, ec);
    }
    std::filesystem::remove(shape_side_file(path, "-shm"), ec);
}

}  // namespace

// Puts the path in front of the error text and keeps the kind where it can. For an SQLite error
// the message is replaced and the code remains, so callers can still test it. An I/O error becomes
// InvalidData, because a std::error_code has no room for the path.
DbError naming_database(DbError error, const std::filesystem::path& path) {
    const std::string prefix = "database " + path.string() + ": ";
    switch (error.kind) {
        case DbError::Kind::Sqlite: error.sqlite.message = prefix + error.sqlite.to_string(); return error;
        case DbError::Kind::Io: return DbError::invalid_data(prefix + error.io.message());
        case DbError::Kind::InvalidData:
        case DbError::Kind::Migration: error.text = prefix + error.text; return error;
    }
    return error;
}

// Opens the file with the reader flags, inspects it in one transaction and reports a refusal with
// the path in it. `verdict` lives outside the inner block so that the connection is closed before
// the side files are considered.
std::expected<void, DbError> check_database_file(const std::filesystem::path& path,
                                                 std::chrono::milliseconds busy_timeout, const std::string& open_as) {
    register_vector_extension();
    std::filesystem::path file = path;
    bool had_side_files = false;
    std::expected<void, DbError> verdict;
    {
        // Opened as the pool opens it (a "file:" name is a URI), without creating it.
        auto conn = open_connection(open_as.empty() ? path.string() : open_as, kReaderOpenFlags);
        if (!conn) {
            if (conn.error().kind == DbError::Kind::Sqlite && conn.error().sqlite.code == SQLITE_CANTOPEN)
                return {};  // a new file, or one the pool's own open reports
            return std::unexpected(naming_database(std::move(conn.error()), path));
        }
        sqlite3* db = conn->get();
        // `open_as` may be a URI, so the name SQLite resolved is used to find the side files. It
        // is empty for a database without a file, and `path` is then kept.
        if (const char* name = sqlite3_db_filename(db, "main"); name && *name) file = name;
        std::error_code ec;
        // Noted before the transaction starts, because reading a WAL database can itself create
        // these files. Files already present are not this check's to remove.
        had_side_files = std::filesystem::exists(shape_side_file(file, "-wal"), ec) ||
                         std::filesystem::exists(shape_side_file(file, "-shm"), ec);
        // Set before the first read, which may run into a lock held by another connection.
        if (auto set = set_busy_timeout(db, busy_timeout); !set)
            return std::unexpected(naming_database(DbError::from_sqlite(set.error()), path));
        // A plain BEGIN is deferred: the snapshot is taken by the first read after it, and later
        // reads keep to it even if another process commits meanwhile.
        if (auto begun = exec_batch(db, "BEGIN"); !begun) {
            verdict = std::unexpected(DbError::from_sqlite(begun.error()));
        } else {
            verdict = inspect_schema(db);
            // Some errors make SQLite roll back by itself, which restores autocommit; a further
            // ROLLBACK would then fail.
            if (!sqlite3_get_autocommit(db)) (void)exec_batch(db, "ROLLBACK");
        }
    }
    if (verdict) return {};
    if (!had_side_files) drop_check_side_files(file);
    return std::unexpected(naming_database(std::move(verdict.error()), path));
}

}  // namespace vantu
