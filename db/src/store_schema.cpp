/*
 * Builds the SQL that creates each store's tables, runs it on a given connection, and maintains
 * the embedding model registry. The constants and the two virtual table builders supply text, and
 * run_schema_batch executes it, turning a driver error into a DbError. Table keys go into that
 * text unquoted, so they have to satisfy is_table_key beforehand. check_existing_vec_table catches
 * a vector table of an older shape, which IF NOT EXISTS would silently accept. register_model_on
 * relies on the tables of kEmbeddingModelsSchema being in place.
 */
#include "store_schema.hpp"

#include "schema_sql.hpp"
#include "sqlite_exec.hpp"
#include "vantu/db/write_scope.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::schema_detail {

const char* const kNoteStoreSchema =
    "CREATE TABLE IF NOT EXISTS notes (\n" VANTU_SQL_NOTES_COLUMNS ");\n" VANTU_SQL_NOTES_INDEXES;

// If entities already exists without entity_type or merged_into, CREATE TABLE changes nothing and
// the index on the missing column fails, which ends the batch.
const char* const kEntityStoreSchema =
    "CREATE TABLE IF NOT EXISTS entities (\n"
    "    id             TEXT PRIMARY KEY,\n"
    "    namespace      TEXT NOT NULL,\n"
    "    kind           TEXT NOT NULL,\n"
    "    entity_type    TEXT,\n"
    "    name           TEXT NOT NULL,\n"
    "    description    TEXT,\n"
    "    properties     TEXT,\n"
    "    tags           TEXT NOT NULL DEFAULT '[]',\n"
    "    created_at     INTEGER NOT NULL,\n"
    "    updated_at     INTEGER NOT NULL,\n"
    "    deleted_at     INTEGER,\n"
    "    merged_into    TEXT,\n"
    "    merge_event_id TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_entities_namespace ON entities(namespace);\n"
    "CREATE INDEX IF NOT EXISTS idx_entities_kind ON entities(namespace, kind);\n" VANTU_SQL_ENTITIES_TYPE_INDEX
    "CREATE INDEX IF NOT EXISTS idx_entities_name ON entities(namespace, name);\n"
    "CREATE INDEX IF NOT EXISTS idx_entities_created ON entities(created_at DESC);\n" VANTU_SQL_ENTITIES_MERGED_INDEX;

const char* const kGraphStoreSchema =
    "CREATE TABLE IF NOT EXISTS graph_edges (\n" VANTU_SQL_EDGES_COLUMNS
    ");\n" VANTU_SQL_EDGES_UNIQUE_TRIPLE VANTU_SQL_EDGES_LOOKUP_INDEXES VANTU_SQL_EDGES_BACKEND_INDEX;

// The observations table comes before its two indexes because the statements run in order. The
// payload default '{}' is valid JSON without a proposal_id, so such a row is indexed under NULL.
const char* const kEventStoreSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    id                     TEXT PRIMARY KEY,\n"
    "    namespace              TEXT NOT NULL,\n"
    "    verb                   TEXT NOT NULL,\n"
    "    substrate              TEXT NOT NULL,\n"
    "    actor                  TEXT NOT NULL,\n"
    "    kind                   TEXT NOT NULL DEFAULT 'audit',\n"
    "    outcome                TEXT NOT NULL,\n"
    "    payload                TEXT NOT NULL DEFAULT '{}',\n"
    "    payload_schema_version INTEGER NOT NULL DEFAULT 1,\n"
    "    profile_state_version  INTEGER,\n"
    "    duration_us            INTEGER NOT NULL DEFAULT 0,\n"
    "    target_id              TEXT,\n"
    "    session_id             TEXT,\n"
    "    aggregate_kind         TEXT,\n"
    "    aggregate_id           TEXT,\n"
    "    created_at             INTEGER NOT NULL\n"
    ");\n" VANTU_SQL_EVENT_OBSERVATIONS_TABLE
    "CREATE INDEX IF NOT EXISTS idx_events_namespace ON events(namespace);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_verb ON events(verb);\n" VANTU_SQL_EVENTS_KIND_INDEX
    "CREATE INDEX IF NOT EXISTS idx_events_substrate ON events(substrate);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_created ON events(created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_ns_created_id ON events(namespace, created_at DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_session ON events(namespace, session_id, created_at, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_payload_proposal_id ON events(json_extract(payload, '$.proposal_id'));\n"
    "CREATE INDEX IF NOT EXISTS idx_event_obs_entity ON event_observations(entity_id, role);\n"
    "CREATE INDEX IF NOT EXISTS idx_event_obs_event_role ON event_observations(event_id, role);\n";

const char* const kEmbeddingModelsSchema = VANTU_SQL_EMBEDDING_MODELS;

// The tokenizer text lands inside single quotes, so any quote within it must already be doubled.
// Searches match title and body; the UNINDEXED columns are stored and returned but not searchable.
std::string fts_table_statement(std::string_view table_key, std::string_view tokenizer) {
    std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS fts_";
    sql += table_key;
    sql +=
        " USING fts5(subject_id UNINDEXED, kind UNINDEXED, title, body, tags UNINDEXED, namespace UNINDEXED, "
        "metadata UNINDEXED, updated_at UNINDEXED, tokenize = '";
    sql += tokenizer;
    sql += "')";
    return sql;
}

// The dimension is part of the column type: key m1 with 384 gives vec_m1 with float[384]. If the
// table exists, it keeps its old dimension and the one passed here has no effect.
std::string vec_table_statement(std::string_view model_key, std::uint32_t dimension) {
    std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS vec_";
    sql += model_key;
    sql +=
        " USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT NOT NULL, kind TEXT NOT NULL, "
        "field TEXT NOT NULL, embedding_model TEXT NOT NULL, embedding float[";
    sql += std::to_string(dimension);
    sql += "] distance_metric=cosine)";
    return sql;
}

// Opens no transaction of its own.
std::expected<void, DbError> run_schema_batch(sqlite3* db, const std::string& sql) {
    if (auto ran = exec_batch(db, sql); !ran) return std::unexpected(DbError::from_sqlite(ran.error()));
    return {};
}

// Explicit ranges keep the test independent of the locale. A leading digit passes, which is valid
// where the key follows a prefix such as vec_.
bool is_table_key(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<void, DbError> check_existing_vec_table(sqlite3* db, const std::string& table) {
    auto lookup = SchemaStatement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!lookup) return std::unexpected(DbError::from_sqlite(lookup.error()));
    lookup->bind(1, table);
    auto found = lookup->step();
    if (!found) return std::unexpected(DbError::from_sqlite(found.error()));
    // A table that does not exist yet is no error, since one created by vec_table_statement has
    // both columns.
    if (!*found) return {};

    auto columns = SchemaStatement::prepare(db, "PRAGMA table_xinfo(" + table + ")");
    if (!columns) return std::unexpected(DbError::from_sqlite(columns.error()));
    bool has_field = false, has_model = false;
    for (;;) {
        auto row = columns->step();
        if (!row) return std::unexpected(DbError::from_sqlite(row.error()));
        if (!*row) break;
        auto name = columns->column_text(1);
        if (name == "field") has_field = true;
        if (name == "embedding_model") has_model = true;
    }
    if (has_field && has_model) return {};
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return std::unexpected(DbError::invalid_data(
        "vec0 table '" + table + "' is missing required column(s) (field=" + flag(has_field) +
        ", embedding_model=" + flag(has_model) +
        "); run `vantuctl db migrate` to apply V17 (vector_embedding_model_tag_preserving_rebuild) before opening "
        "this vector store"));
}

std::expected<void, DbError> register_model_on(sqlite3* db, std::string_view engine_name, std::string_view model_id,
                                               std::string_view key_version, std::uint32_t dim) {
    // Read once, so the old row's superseded_at equals the new row's activated_at.
    const std::int64_t now = now_micros();
    // For example e:m:v1:384, so a change of dimension alone makes a different model. The key is
    // bound as text in all three statements although its column is declared BLOB. SQLite stores it
    // unconverted and never treats text and a blob as equal, so binding it as a blob in one place
    // would miss the existing row.
    std::string canonical = std::string(engine_name) + ":" + std::string(model_id) + ":" + std::string(key_version) +
                            ":" + std::to_string(dim);
    // Used only when the key is new; an existing row keeps its id.
    const Uuid fresh = new_uuid_v4();

    auto work = [&]() -> std::expected<void, SqliteError> {
        // The row that will be active afterwards: the one with this key, else the new one.
        std::string active_id(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size());
        {
            // The inner block finalises this query before the writes begin.
            auto existing = SchemaStatement::prepare(db, "SELECT id FROM _embedding_models WHERE canonical_key = ?1");
            if (!existing) return std::unexpected(existing.error());
            existing->bind(1, canonical);
            auto row = existing->step();
            if (!row) return std::unexpected(row.error());
            if (*row && existing->column_type(0) == SQLITE_BLOB) {
                if (auto id = existing->column_blob(0)) active_id = std::move(*id);
            }
        }
        // Must run before the insert: idx_embed_models_one_active allows one active row per
        // engine, and the upsert below handles conflicts on canonical_key only. Registering v1,
        // then v2, marks v1 superseded by v2's new id; registering v1 again marks v2 superseded by
        // v1's original id. The test on canonical_key leaves the model's own row alone when it is
        // already active.
        auto supersede = SchemaStatement::prepare(
            db,
            "UPDATE _embedding_models SET status = 'superseded', superseded_at = ?1, superseded_by = ?2 "
            "WHERE engine_name = ?3 AND status = 'active' AND canonical_key <> ?4");
        if (!supersede) return std::unexpected(supersede.error());
        supersede->bind(1, now).bind_blob(2, active_id.data(), static_cast<int>(active_id.size()));
        supersede->bind(3, engine_name).bind(4, canonical);
        if (auto done = supersede->run(); !done) return done;

        // An existing row becomes active again with its id and created_at unchanged. COALESCE
        // keeps the first activation time: a row activated at 100 and registered again at 900
        // stays at 100, while one with NULL gets 900.
        auto insert = SchemaStatement::prepare(
            db,
            "INSERT INTO _embedding_models (id, engine_name, model_id, key_version, dim, output_dim, status, "
            "activated_at, superseded_at, superseded_by, canonical_key, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
            "NULL, 'active', ?6, NULL, NULL, ?7, ?8) ON CONFLICT(canonical_key) DO UPDATE SET status = 'active', "
            "activated_at = COALESCE(_embedding_models.activated_at, excluded.activated_at)");
        if (!insert) return std::unexpected(insert.error());
        insert->bind_blob(1, fresh.bytes.data(), static_cast<int>(fresh.bytes.size()));
        insert->bind(2, engine_name).bind(3, model_id).bind(4, key_version);
        insert->bind(5, static_cast<std::int64_t>(dim)).bind(6, now).bind(7, canonical).bind(8, now);
        return insert->run();
    };

    // Both writes belong to one step, since a failed insert after the update would otherwise leave
    // the engine without an active model. The last argument passes the driver error through
    // unchanged, and it becomes a DbError below.
    auto outcome = in_tx_step(db, work, [](SqliteError e) { return e; });
    if (!outcome) return std::unexpected(DbError::from_sqlite(outcome.error()));
    return {};
}

}  // namespace vantu::schema_detail
