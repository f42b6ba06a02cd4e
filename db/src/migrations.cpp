/*
 * Brings a SQLite database up to the newest schema version, or to a chosen one, and reports the
 * version reached. The run reads the highest recorded version, walks the migration list from
 * there, and for each entry either records a change that is already present or applies it in a
 * transaction together with its record. Scripts that depend on the tables at hand are built as
 * text from probing queries just before they run. Table names are pasted into that text, so they
 * pass a character check first. A failure ends the run, while migrations committed before it stay
 * in place.
 */
#include "vantu/db/migrations.hpp"
#include "vantu/db/write_scope.hpp"

#include <sqlite3.h>

#include <limits>
#include <vector>

#include "migration_compute.hpp"
#include "schema_sql.hpp"
#include "sqlite_exec.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/models/embedding_model.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace schema_detail {

// Gate for names that are later pasted unquoted into SQL: "vec_" followed by ASCII letters, digits
// or underscores. "vec_notes_2" passes and "vec_a-b" does not; a bare "vec_" passes too.
bool is_vector_table_name(std::string_view name) {
    if (!name.starts_with("vec_")) return false;
    for (char c : name.substr(4)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

constexpr std::string_view kFallbackModelTag = "all-minilm-l6-v2";

// Excludes the shadow tables that sqlite-vec keeps next to each vec0 table.
#define VANTU_SQL_NOT_VEC_SHADOW                                                                     \
    " AND name NOT LIKE '%\\_chunks' ESCAPE '\\' AND name NOT LIKE '%\\_rowids' ESCAPE '\\'"         \
    " AND name NOT LIKE '%\\_info' ESCAPE '\\' AND name NOT LIKE '%\\_vector\\_chunks%' ESCAPE '\\'" \
    " AND name NOT LIKE '%\\_metadata%' ESCAPE '\\'"

// In LIKE the underscore stands for any one character and letters match in either case, so this
// may list names such as "VecX1"; is_vector_table_name drops them afterwards.
constexpr std::string_view kPlainVectorTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'vec_%'"
    " AND sql NOT LIKE '%VIRTUAL%' AND sql NOT LIKE '%vec0%'" VANTU_SQL_NOT_VEC_SHADOW;

// Also returns the stored CREATE statement, from which v17_script reads the vector dimension.
constexpr std::string_view kVec0Tables =
    "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name LIKE 'vec_%'"
    " AND sql LIKE '%VIRTUAL%' AND sql LIKE '%vec0%'" VANTU_SQL_NOT_VEC_SHADOW;

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Accepted names of the plain (pre-vec0) vector tables, in the order listed.
std::expected<std::vector<std::string>, SqliteError> plain_vector_tables(sqlite3* db) {
    auto stmt = SchemaStatement::prepare(db, kPlainVectorTables);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;  // a failing step ends the list
        auto name = stmt->column_text(0);
        if (name && is_vector_table_name(*name)) names.push_back(std::move(*name));
    }
    return names;
}

// Probes a column with the table bound as a parameter; a failed probe reads as "absent".
bool has_column(sqlite3* db, const std::string& table, std::string_view column) {
    // The column name is pasted between quotes, so it must hold no single quote; the callers here
    // pass literals.
    std::string sql = "SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = '";
    sql += column;
    sql += "'";
    auto found = query_flag(db, sql, table);
    return found && *found;
}

// All probes run before any statement of the script does. An events table that already has
// session_id gets no ALTER for it, since SQLite rejects a duplicate column. Columns are added
// ahead of the index statements.
std::expected<std::string, SqliteError> v13_script(sqlite3* db) {
    // The NOT NULL columns carry a default because ADD COLUMN requires one; the others read as
    // NULL in existing rows.
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"kind", "ALTER TABLE events ADD COLUMN kind TEXT NOT NULL DEFAULT 'audit';\n"},
        {"payload", "ALTER TABLE events ADD COLUMN payload TEXT NOT NULL DEFAULT '{}';\n"},
        {"payload_schema_version",
         "ALTER TABLE events ADD COLUMN payload_schema_version INTEGER NOT NULL DEFAULT 1;\n"},
        {"profile_state_version", "ALTER TABLE events ADD COLUMN profile_state_version INTEGER;\n"},
        {"session_id", "ALTER TABLE events ADD COLUMN session_id TEXT;\n"},
        {"aggregate_kind", "ALTER TABLE events ADD COLUMN aggregate_kind TEXT;\n"},
        {"aggregate_id", "ALTER TABLE events ADD COLUMN aggregate_id TEXT;\n"},
    };
    // column_exists reports a DbError, while script builders return the SqliteError inside it.
    auto exists = [&](std::string_view column) -> std::expected<bool, SqliteError> {
        auto r = column_exists(db, "events", column);
        if (!r) return std::unexpected(r.error().sqlite);
        return *r;
    };
    std::string script;
    for (auto [column, statement] : kColumns) {
        auto present = exists(column);
        if (!present) return std::unexpected(present.error());
        if (!*present) script += statement;
    }
    auto has_data = exists("data");
    if (!has_data) return std::unexpected(has_data.error());
    if (*has_data) {
        auto has_payload = exists("payload");
        if (!has_payload) return std::unexpected(has_payload.error());
        if (*has_payload) script += "UPDATE events SET payload = data WHERE data IS NOT NULL AND data <> '';\n";
    }
    script += VANTU_SQL_EVENT_OBSERVATIONS_TABLE VANTU_SQL_EVENTS_KIND_INDEX VANTU_SQL_EVENTS_OBSERVABILITY_INDEXES;
    return script;
}

// For every accepted plain vector table lacking `column`, the statements of
// `tmpl` with {t} replaced by the table name.
std::expected<std::string, SqliteError> for_plain_tables_without(sqlite3* db, std::string_view column,
                                                                 std::string_view tmpl) {
    auto tables = plain_vector_tables(db);
    if (!tables) return std::unexpected(tables.error());
    std::string script;
    for (const auto& t : *tables) {
        if (has_column(db, t, column)) continue;
        std::string part(tmpl);
        replace_all(part, "{t}", t);
        script += part;
    }
    return script;
}

// The registry statements go first, as the new column refers to _embedding_models. That column has
// no default, so existing rows hold NULL; SQLite insists on this for a REFERENCES column added
// while foreign keys are enforced.
std::expected<std::string, SqliteError> v14_script(sqlite3* db) {
    auto tagged = for_plain_tables_without(
        db, "embedding_model_id",
        "ALTER TABLE {t} ADD COLUMN embedding_model_id BLOB REFERENCES _embedding_models(id);\n"
        "CREATE INDEX IF NOT EXISTS idx_{t}_model ON {t}(embedding_model_id);\n");
    if (!tagged) return tagged;
    return VANTU_SQL_EMBEDDING_MODELS + *tagged;
}

// A table vec_notes without the column gets it with the fixed default tag and an index named
// idx_vec_notes_subject_model. The tag does not depend on the table name here, unlike in
// v17_script.
std::expected<std::string, SqliteError> v16_script(sqlite3* db) {
    auto script = for_plain_tables_without(
        db, "embedding_model",
        "ALTER TABLE {t} ADD COLUMN embedding_model TEXT NOT NULL DEFAULT 'all-minilm-l6-v2';\n"
        "CREATE INDEX IF NOT EXISTS idx_{t}_subject_model ON {t}(subject_id, embedding_model);\n");
    // With no table to change, a statement without effect stands in for the empty script; an error
    // passes through unchanged.
    if (script && script->empty()) return std::string("SELECT 1;");
    return script;
}

// Adds field and embedding_model to vec0 tables that lack either. SQLite cannot add columns to a
// virtual table, so the rows move to a plain table and back while the virtual table is created
// anew.
std::expected<std::string, SqliteError> v17_script(sqlite3* db) {
    struct Found {
        std::string name;
        std::optional<std::string> sql;
    };
    std::vector<Found> tables;
    {
        auto stmt = SchemaStatement::prepare(db, kVec0Tables);
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            auto name = stmt->column_text(0);
            if (!name || !is_vector_table_name(*name)) continue;
            tables.push_back({std::move(*name), stmt->column_text(1)});
        }
    }
    std::string script;
    for (const auto& table : tables) {
        bool has_field = false, has_model = false;
        {
            auto stmt = SchemaStatement::prepare(db, "PRAGMA table_xinfo(" + table.name + ")");
            if (!stmt) return std::unexpected(stmt.error());
            for (;;) {
                auto row = stmt->step();
                // A failed step is returned here, because a half-read column list would look like
                // missing columns and set off a rebuild.
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto column = stmt->column_text(1);
                if (column == "field") has_field = true;
                if (column == "embedding_model") has_model = true;
            }
        }
        if ((has_field && has_model) || !table.sql) continue;
        // The new table must declare the same vector length as the copied data. A table whose
        // length cannot be read from its statement is left as it is.
        auto dim = vec_dimension_of(*table.sql);
        if (!dim) continue;

        // These become items of the SELECT list: an existing column is copied, a missing one is
        // filled with a constant for all rows, the model tag being derived from the table name.
        std::string field = has_field ? "field" : "'' AS field";
        std::string model =
            has_model ? "embedding_model" : "'" + vec_table_model_tag(table.name) + "' AS embedding_model";
        // The order matters: rows are copied out before the DROP, and the DROP frees the name for
        // the new table. For vec_a declared with float[384], the rows go to tmp_vec_a, vec_a is
        // recreated with float[384], the rows return and tmp_vec_a is dropped.
        std::string part =
            "CREATE TABLE {tmp} (subject_id TEXT PRIMARY KEY, namespace TEXT NOT NULL, kind TEXT NOT NULL, "
            "field TEXT NOT NULL, embedding_model TEXT NOT NULL, embedding BLOB NOT NULL);\n"
            "INSERT INTO {tmp} (subject_id, namespace, kind, field, embedding_model, embedding) "
            "SELECT subject_id, namespace, kind, {field}, {model}, embedding FROM {name};\n"
            "DROP TABLE {name};\n"
            "CREATE VIRTUAL TABLE {name} USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT NOT NULL, "
            "kind TEXT NOT NULL, field TEXT NOT NULL, embedding_model TEXT NOT NULL, "
            "embedding float[{dim}] distance_metric=cosine);\n"
            "INSERT INTO {name} (subject_id, namespace, kind, field, embedding_model, embedding) "
            "SELECT subject_id, namespace, kind, field, embedding_model, embedding FROM {tmp};\n"
            "DROP TABLE {tmp};\n";
        replace_all(part, "{tmp}", "tmp_" + table.name);
        replace_all(part, "{field}", field);
        replace_all(part, "{model}", model);
        replace_all(part, "{dim}", std::to_string(*dim));
        replace_all(part, "{name}", table.name);
        script += part;
    }
    return script.empty() ? std::string("SELECT 1;") : script;
}

// Rebuilds proposals_open when its stored statement lacks the 'applying' status. If the table is
// absent or already lists it, the script does nothing.
std::expected<std::string, SqliteError> v18_script(sqlite3* db) {
    auto exists = query_flag(db, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='proposals_open'");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::string("SELECT 1;");
    auto stmt =
        SchemaStatement::prepare(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='proposals_open'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
        auto sql = stmt->column_text(0);
        // The quotes are part of the search, so it finds a status literal and not the bare word in
        // some other name.
        if (sql && sql->find("'applying'") != std::string::npos) return std::string("SELECT 1;");
    }
    // The old indexes follow the renamed table and keep their names until it is dropped, so the
    // new ones come last. The INSERT names no target columns: the SELECT order must match the
    // column order in VANTU_SQL_PROPOSALS_COLUMNS.
    return std::string(
        "ALTER TABLE proposals_open RENAME TO proposals_open_v15;\n"
        "CREATE TABLE proposals_open (\n" VANTU_SQL_PROPOSALS_COLUMNS(
            "'open', 'changes_requested', 'approved', 'applying', 'rejected', 'applied', 'withdrawn'") ");\n"
        "INSERT INTO proposals_open SELECT proposal_id, namespace, proposer, title, status, created_at, "
        "updated_at, expiry, last_decision, review_count, approve_count, reject_count FROM proposals_open_v15;\n"
        "DROP TABLE proposals_open_v15;\n" VANTU_SQL_PROPOSALS_INDEXES);
}

}  // namespace

// Compares the part after "vec_" with the table key of each catalogue model; the first match wins.
// A bare "vec_" has no key and gets the fallback.
std::string vec_table_model_tag(std::string_view name) {
    if (name.size() > 4 && is_vector_table_name(name)) {
        auto key = name.substr(4);
        for (auto model : all_embedding_models()) {
            auto canonical = model_name(model);
            if (table_key_for(canonical) == key) return std::string(canonical);
        }
    }
    return std::string(kFallbackModelTag);
}

// Reads the first "float[" in any letter case. "embedding FLOAT[ +384 ]" gives 384 once blanks and
// one plus sign are stripped; a missing bracket, no digits or any other character gives nullopt.
std::optional<std::uint32_t> vec_dimension_of(std::string_view create_sql) {
    std::string lower(create_sql);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto open = lower.find("float[");
    if (open == std::string::npos) return std::nullopt;
    auto start = open + 6;
    auto close = lower.find(']', start);
    if (close == std::string::npos) return std::nullopt;
    std::string_view digits(lower.data() + start, close - start);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
    while (!digits.empty() && blank(digits.back())) digits.remove_suffix(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow: 4294967295 is accepted,
        // 4294967296 is not.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The cases must match is_computed; a version listed there but not here ends in the misuse error.
std::expected<std::string, SqliteError> computed_migration_script(sqlite3* db, std::uint32_t version) {
    switch (version) {
        case 13: return v13_script(db);
        case 14: return v14_script(db);
        case 16: return v16_script(db);
        case 17: return v17_script(db);
        case 18: return v18_script(db);
        default: return std::unexpected(SqliteError::from_code(SQLITE_MISUSE, "migration is not computed"));
    }
}

}  // namespace schema_detail

using namespace schema_detail;

// Both names are bound, so they need no quoting. A table that does not exist yields no rows and
// reads as false, not as an error.
std::expected<bool, DbError> column_exists(sqlite3* connection, std::string_view table, std::string_view column) {
    auto found =
        query_flag(connection, "SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
    if (!found) return std::unexpected(DbError::from_sqlite(found.error()));
    return *found;
}

namespace {

// The probe that tells whether a guarded migration's change is already present.
std::optional<std::string_view> legacy_guard(std::uint32_t version) {
    switch (version) {
        case 2: return "SELECT COUNT(*) > 0 FROM pragma_table_info('notes') WHERE name = 'name'";
        case 5: return "SELECT COUNT(*) > 0 FROM pragma_table_info('entities') WHERE name = 'entity_type'";
        case 10: return "SELECT COUNT(*) > 0 FROM pragma_table_info('notes') WHERE name = 'status'";
        case 11: return "SELECT COUNT(*) > 0 FROM pragma_table_info('entities') WHERE name = 'merged_into'";
        // salience has existed since version 1, so the probe asks whether it accepts NULL.
        // "notnull" is quoted because NOTNULL is an SQLite keyword.
        case 12:
            return "SELECT COUNT(*) > 0 FROM pragma_table_info('notes') WHERE name = 'salience' AND \"notnull\" = 0";
        default: return std::nullopt;
    }
}

bool is_computed(std::uint32_t version) {
    return version == 13 || version == 14 || version == 16 || version == 17 || version == 18;
}

// With or_ignore, a row already written for this version is left alone; without it, a duplicate
// version is an error.
std::expected<void, SqliteError> record(sqlite3* db, const Migration& m, bool or_ignore) {
    auto stmt = SchemaStatement::prepare(
        db, or_ignore ? "INSERT OR IGNORE INTO _schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)"
                      : "INSERT INTO _schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, static_cast<std::int64_t>(m.version)).bind(2, m.name).bind(3, now_micros());
    return stmt->run();
}

// Returns 0 for an empty table and also when the query fails or the value does not fit, so the
// caller then starts from version 1. Only the maximum counts: a gap below it goes unnoticed.
std::uint32_t current_version(sqlite3* db) {
    auto stmt = SchemaStatement::prepare(db, "SELECT COALESCE(MAX(version), 0) FROM _schema_migrations");
    if (!stmt) return 0;
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != SQLITE_INTEGER) return 0;
    auto value = stmt->column_int(0);
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(value);
}

// Runs one migration in its own transaction, recording it on success. The
// transaction takes the write lock at once; when another connection has moved
// the version (read as `started_at` before the run) to this migration or
// beyond meanwhile, the migration is left alone, so processes that open a new
// file together apply each migration once.
std::expected<void, SqliteError> apply(sqlite3* db, const Migration& m, std::uint32_t started_at) {
    return in_tx_step(
        db,
        [&]() -> std::expected<void, SqliteError> {
            const std::uint32_t now = current_version(db);
            // With started_at 10 and version 12, finding 12 means another connection got there, so
            // nothing runs. Finding 11, which this run itself may have recorded, lets 12 go ahead.
            if (now != started_at && now >= m.version) return {};
            std::string script;
            // Built inside the transaction, so the probes see the same state that the script then
            // changes.
            if (is_computed(m.version)) {
                auto computed = computed_migration_script(db, m.version);
                if (!computed) return std::unexpected(computed.error());
                script = std::move(*computed);
            } else {
                script = std::string(m.sql);
            }
            if (auto ran = exec_batch(db, script); !ran) return ran;
            // Recorded last and in the same transaction, so a version is not marked as done when
            // its script failed.
            return record(db, m, false);
        },
        [](SqliteError e) { return e; });
}

}  // namespace

std::expected<std::uint32_t, DbError> run_migrations(sqlite3* connection) {
    return run_migrations_through(connection, std::numeric_limits<std::uint32_t>::max());
}

// The writer is held until the whole run returns.
std::expected<std::uint32_t, DbError> migrate_pool(Pool& pool) {
    auto writer = pool.lock_writer();
    if (!writer) return std::unexpected(writer.error());
    return run_migrations(writer->connection());
}

std::expected<std::uint32_t, DbError> schema_detail::run_migrations_through(sqlite3* connection, std::uint32_t last) {
    // Has to exist before current_version reads it and record writes to it.
    if (auto created = exec_batch(connection,
                                  "CREATE TABLE IF NOT EXISTS _schema_migrations (version   INTEGER PRIMARY KEY,"
                                  "name      TEXT NOT NULL,applied_at INTEGER NOT NULL);");
        !created)
        return std::unexpected(DbError::from_sqlite(created.error()));

    // Read once for the whole run: it sets which entries are skipped and is the starting point
    // that apply compares with.
    const std::uint32_t current = current_version(connection);
    std::uint32_t reached = current;
    for (const Migration& m : MIGRATIONS) {
        if (m.version <= current) continue;
        if (m.version > last) break;
        // A database that already has the change gets just the record: if notes has a name column,
        // version 2 is noted without its ALTER, which would fail. A failed probe falls through to
        // apply.
        if (auto probe = legacy_guard(m.version)) {
            auto present = query_flag(connection, *probe);
            if (present && *present) {
                if (auto recorded = record(connection, m, true); !recorded)
                    return std::unexpected(DbError::migration(m.version, recorded.error().to_string()));
                reached = m.version;
                continue;
            }
        }
        // Stops at the first failure. Earlier migrations are already committed, so the next run
        // resumes after the last recorded version.
        if (auto applied = apply(connection, m, current); !applied)
            return std::unexpected(DbError::migration(m.version, applied.error().to_string()));
        reached = m.version;
    }
    return reached;
}

}  // namespace vantu
