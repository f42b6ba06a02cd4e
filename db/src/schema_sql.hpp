// Table, index and trigger definitions shared by the numbered migrations and
// the store constructors. Everything here is written "IF NOT EXISTS" unless a
// rebuild needs a plain CREATE.
#pragma once

// ---- notes ---------------------------------------------------------------

#define VANTU_SQL_NOTES_INDEXES                                              \
    "CREATE INDEX IF NOT EXISTS idx_notes_namespace ON notes(namespace);\n"  \
    "CREATE INDEX IF NOT EXISTS idx_notes_kind ON notes(namespace, kind);\n" \
    "CREATE INDEX IF NOT EXISTS idx_notes_created ON notes(created_at DESC);\n"

// Current shape of `notes` (nullable metrics, status and name in place).
#define VANTU_SQL_NOTES_COLUMNS                          \
    "    id           TEXT PRIMARY KEY,\n"               \
    "    namespace    TEXT NOT NULL,\n"                  \
    "    kind         TEXT NOT NULL,\n"                  \
    "    status       TEXT NOT NULL DEFAULT 'active',\n" \
    "    name         TEXT,\n"                           \
    "    content      TEXT NOT NULL DEFAULT '',\n"       \
    "    salience     REAL,\n"                           \
    "    decay_factor REAL,\n"                           \
    "    expires_at   INTEGER,\n"                        \
    "    properties   TEXT,\n"                           \
    "    created_at   INTEGER NOT NULL,\n"               \
    "    updated_at   INTEGER NOT NULL,\n"               \
    "    deleted_at   INTEGER\n"

// ---- entities ------------------------------------------------------------

#define VANTU_SQL_ENTITIES_BASE_INDEXES                                            \
    "CREATE INDEX IF NOT EXISTS idx_entities_namespace ON entities(namespace);\n"  \
    "CREATE INDEX IF NOT EXISTS idx_entities_kind ON entities(namespace, kind);\n" \
    "CREATE INDEX IF NOT EXISTS idx_entities_name ON entities(namespace, name);\n" \
    "CREATE INDEX IF NOT EXISTS idx_entities_created ON entities(created_at DESC);\n"

// Needs an entity_type column on the table. IF NOT EXISTS covers an index of that name that is
// already there, not a missing column, which fails the statement and with it the batch. The base
// indexes above name no such column, so they also run on a table without it.
#define VANTU_SQL_ENTITIES_TYPE_INDEX                           \
    "CREATE INDEX IF NOT EXISTS idx_entities_kind_entity_type " \
    "ON entities(namespace, kind, entity_type);\n"

// Rows whose merged_into is NULL are indexed too, since there is no WHERE clause. A search has to
// fix the namespace before merged_into can narrow it. Index names are shared by the whole
// database: while a renamed old table still holds this name, the statement does nothing, and
// dropping that table later takes the index with it.
#define VANTU_SQL_ENTITIES_MERGED_INDEX                    \
    "CREATE INDEX IF NOT EXISTS idx_entities_merged_into " \
    "ON entities(namespace, merged_into);\n"

// ---- graph_edges ---------------------------------------------------------

#define VANTU_SQL_EDGES_COLUMNS                       \
    "    namespace      TEXT NOT NULL,\n"             \
    "    id             TEXT NOT NULL,\n"             \
    "    source_id      TEXT NOT NULL,\n"             \
    "    target_id      TEXT NOT NULL,\n"             \
    "    relation       TEXT NOT NULL,\n"             \
    "    weight         REAL NOT NULL DEFAULT 1.0,\n" \
    "    created_at     INTEGER NOT NULL,\n"          \
    "    updated_at     INTEGER NOT NULL,\n"          \
    "    deleted_at     INTEGER,\n"                   \
    "    metadata       TEXT,\n"                      \
    "    target_backend TEXT,\n"                      \
    "    PRIMARY KEY (namespace, id)\n"

// One edge per namespace, source, target and relation, with direction counting: a to b and b to a
// are two edges. A row with deleted_at set still occupies its place, because the index is not
// partial, so the same edge under a new id conflicts with it. All four columns are NOT NULL, which
// matters because SQLite treats NULLs as distinct in a unique index. Creating it fails on a table
// that already holds duplicates.
#define VANTU_SQL_EDGES_UNIQUE_TRIPLE                                  \
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_graph_edges_unique_triple " \
    "ON graph_edges(namespace, source_id, target_id, relation);\n"

// The first two serve walks out of and into a node. The unique index cannot replace the
// three-column ones: it has target_id between source_id and relation, so a search by source and
// relation could seek on namespace and source_id alone, and a search by target on the namespace
// alone.
#define VANTU_SQL_EDGES_LOOKUP_INDEXES                        \
    "CREATE INDEX IF NOT EXISTS idx_graph_edges_ns_source "   \
    "ON graph_edges(namespace, source_id);\n"                 \
    "CREATE INDEX IF NOT EXISTS idx_graph_edges_ns_target "   \
    "ON graph_edges(namespace, target_id);\n"                 \
    "CREATE INDEX IF NOT EXISTS idx_graph_edges_ns_relation " \
    "ON graph_edges(namespace, relation);\n"                  \
    "CREATE INDEX IF NOT EXISTS idx_graph_edges_ns_src_rel "  \
    "ON graph_edges(namespace, source_id, relation);\n"       \
    "CREATE INDEX IF NOT EXISTS idx_graph_edges_ns_tgt_rel "  \
    "ON graph_edges(namespace, target_id, relation);\n"

// Partial, so edges with a NULL target_backend take no space in it. SQLite uses it only for
// queries whose WHERE clause implies the column is not NULL, as `target_backend = ?` does. It does
// not start with the namespace, so one lookup spans all namespaces.
#define VANTU_SQL_EDGES_BACKEND_INDEX                            \
    "CREATE INDEX IF NOT EXISTS idx_graph_edges_target_backend " \
    "ON graph_edges(target_backend) WHERE target_backend IS NOT NULL;\n"

// ---- events --------------------------------------------------------------

#define VANTU_SQL_EVENTS_BASE_INDEXES                                         \
    "CREATE INDEX IF NOT EXISTS idx_events_namespace ON events(namespace);\n" \
    "CREATE INDEX IF NOT EXISTS idx_events_verb ON events(verb);\n"           \
    "CREATE INDEX IF NOT EXISTS idx_events_substrate ON events(substrate);\n" \
    "CREATE INDEX IF NOT EXISTS idx_events_created ON events(created_at DESC);\n"

// The key lets one event list several entities in the same role at different positions: (e1, r, 0)
// and (e1, r, 1) can stand together, while a second (e1, r, 0) is refused. No foreign key is
// declared, so SQLite neither checks event_id nor removes these rows along with their event. The
// table must exist before the idx_event_obs indexes below are created.
#define VANTU_SQL_EVENT_OBSERVATIONS_TABLE                                    \
    "CREATE TABLE IF NOT EXISTS event_observations (event_id TEXT NOT NULL,"  \
    "entity_id TEXT NOT NULL,referent_kind TEXT NOT NULL,role TEXT NOT NULL," \
    "position INTEGER NOT NULL,PRIMARY KEY (event_id, role, position));\n"

// Indexes kind across all namespaces and needs that column to be present, which the base indexes
// above do not.
#define VANTU_SQL_EVENTS_KIND_INDEX "CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind);\n"

// The session and namespace indexes end in created_at and id, so a listing comes out in time order
// with ties broken by id and needs no separate sort. The proposal index stores the result of
// json_extract: a query must use the same expression to benefit, and a payload that is not
// well-formed JSON makes the insert, or the creation of the index, fail. kEventStoreSchema spells
// out the same indexes itself, so a change has to be made in both places.
#define VANTU_SQL_EVENTS_OBSERVABILITY_INDEXES                   \
    "CREATE INDEX IF NOT EXISTS idx_events_session "             \
    "ON events(namespace, session_id, created_at, id);\n"        \
    "CREATE INDEX IF NOT EXISTS idx_events_ns_created_id "       \
    "ON events(namespace, created_at DESC, id DESC);\n"          \
    "CREATE INDEX IF NOT EXISTS idx_events_payload_proposal_id " \
    "ON events(json_extract(payload, '$.proposal_id'));\n"       \
    "CREATE INDEX IF NOT EXISTS idx_event_obs_entity "           \
    "ON event_observations(entity_id, role);\n"                  \
    "CREATE INDEX IF NOT EXISTS idx_event_obs_event_role "       \
    "ON event_observations(event_id, role);\n"

// ---- embedding model registry --------------------------------------------

#define VANTU_SQL_EMBEDDING_MODELS                                   \
    "CREATE TABLE IF NOT EXISTS _embedding_models (\n"               \
    "    id            BLOB PRIMARY KEY,\n"                          \
    "    engine_name   TEXT NOT NULL,\n"                             \
    "    model_id      TEXT NOT NULL,\n"                             \
    "    key_version   TEXT NOT NULL,\n"                             \
    "    dim           INTEGER NOT NULL,\n"                          \
    "    output_dim    INTEGER,\n"                                   \
    "    status        TEXT NOT NULL CHECK (status IN "              \
    "('pending', 'active', 'superseded', 'archived')),\n"            \
    "    activated_at  INTEGER,\n"                                   \
    "    superseded_at INTEGER,\n"                                   \
    "    superseded_by BLOB,\n"                                      \
    "    canonical_key BLOB NOT NULL UNIQUE,\n"                      \
    "    created_at    INTEGER NOT NULL\n"                           \
    ");\n"                                                           \
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_embed_models_one_active " \
    "ON _embedding_models(engine_name) WHERE status = 'active';\n"   \
    "CREATE INDEX IF NOT EXISTS idx_embed_models_engine_status "     \
    "ON _embedding_models(engine_name, status);\n"

// ---- proposals_open ------------------------------------------------------

#define VANTU_SQL_PROPOSALS_COLUMNS(STATUSES)                     \
    "    proposal_id   TEXT PRIMARY KEY,\n"                       \
    "    namespace     TEXT NOT NULL,\n"                          \
    "    proposer      TEXT NOT NULL,\n"                          \
    "    title         TEXT NOT NULL,\n"                          \
    "    status        TEXT NOT NULL CHECK (status IN (" STATUSES \
    ")),\n"                                                       \
    "    created_at    INTEGER NOT NULL,\n"                       \
    "    updated_at    INTEGER NOT NULL,\n"                       \
    "    expiry        INTEGER,\n"                                \
    "    last_decision TEXT,\n"                                   \
    "    review_count  INTEGER NOT NULL DEFAULT 0,\n"             \
    "    approve_count INTEGER NOT NULL DEFAULT 0,\n"             \
    "    reject_count  INTEGER NOT NULL DEFAULT 0\n"

// Each index starts with the namespace, so none of them helps a query across namespaces. The last
// one returns the most recently updated proposals of a namespace without sorting. Dropping the
// table during a rebuild drops its indexes too, so this has to run again after the new table has
// taken the name proposals_open.
#define VANTU_SQL_PROPOSALS_INDEXES                            \
    "CREATE INDEX IF NOT EXISTS idx_proposals_open_ns_status " \
    "ON proposals_open(namespace, status);\n"                  \
    "CREATE INDEX IF NOT EXISTS idx_proposals_open_proposer "  \
    "ON proposals_open(namespace, proposer);\n"                \
    "CREATE INDEX IF NOT EXISTS idx_proposals_open_updated "   \
    "ON proposals_open(namespace, updated_at DESC);\n"
