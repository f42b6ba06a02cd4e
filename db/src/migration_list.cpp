// The numbered schema migrations, oldest first. Scripts run as one batch inside
// the migration's transaction; computed entries carry only a marker and get
// their statements from the database's state when they run.
#include "vantu/db/migrations.hpp"

#include "schema_sql.hpp"

namespace vantu {
namespace {

constexpr const char* kV1InitialSchema =
    "CREATE TABLE IF NOT EXISTS entities (\n"
    "    id          TEXT PRIMARY KEY,\n"
    "    namespace   TEXT NOT NULL,\n"
    "    kind        TEXT NOT NULL,\n"
    "    name        TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    properties  TEXT,\n"
    "    tags        TEXT NOT NULL DEFAULT '[]',\n"
    "    created_at  INTEGER NOT NULL,\n"
    "    updated_at  INTEGER NOT NULL,\n"
    "    deleted_at  INTEGER\n"
    ");\n" VANTU_SQL_ENTITIES_BASE_INDEXES
    "CREATE TABLE IF NOT EXISTS graph_edges (\n"
    "    namespace  TEXT NOT NULL,\n"
    "    id         TEXT NOT NULL,\n"
    "    source_id  TEXT NOT NULL,\n"
    "    target_id  TEXT NOT NULL,\n"
    "    relation   TEXT NOT NULL,\n"
    "    weight     REAL NOT NULL DEFAULT 1.0,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    metadata   TEXT,\n"
    "    PRIMARY KEY (namespace, id)\n"
    ");\n" VANTU_SQL_EDGES_LOOKUP_INDEXES
    "CREATE TABLE IF NOT EXISTS notes (\n"
    "    id           TEXT PRIMARY KEY,\n"
    "    namespace    TEXT NOT NULL,\n"
    "    kind         TEXT NOT NULL,\n"
    "    content      TEXT NOT NULL DEFAULT '',\n"
    "    salience     REAL NOT NULL DEFAULT 0.5,\n"
    "    decay_factor REAL NOT NULL DEFAULT 0.0,\n"
    "    expires_at   INTEGER,\n"
    "    properties   TEXT,\n"
    "    created_at   INTEGER NOT NULL,\n"
    "    updated_at   INTEGER NOT NULL,\n"
    "    deleted_at   INTEGER\n"
    ");\n" VANTU_SQL_NOTES_INDEXES
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    id          TEXT PRIMARY KEY,\n"
    "    namespace   TEXT NOT NULL,\n"
    "    verb        TEXT NOT NULL,\n"
    "    substrate   TEXT NOT NULL,\n"
    "    actor       TEXT NOT NULL,\n"
    "    outcome     TEXT NOT NULL,\n"
    "    data        TEXT,\n"
    "    duration_us INTEGER NOT NULL DEFAULT 0,\n"
    "    target_id   TEXT,\n"
    "    created_at  INTEGER NOT NULL\n"
    ");\n" VANTU_SQL_EVENTS_BASE_INDEXES;

constexpr const char* kV4DedupeEdges =
    "DELETE FROM graph_edges WHERE rowid NOT IN (SELECT MIN(rowid) FROM graph_edges "
    "GROUP BY namespace, source_id, target_id, relation);\n" VANTU_SQL_EDGES_UNIQUE_TRIPLE;

constexpr const char* kV9EdgeLifecycle =
    "DROP INDEX IF EXISTS idx_graph_edges_unique_triple;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_source;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_target;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_relation;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_src_rel;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_tgt_rel;\n"
    "CREATE TABLE graph_edges_new (\n" VANTU_SQL_EDGES_COLUMNS ");\n"
    "INSERT INTO graph_edges_new (namespace, id, source_id, target_id, relation, weight, "
    "created_at, updated_at, deleted_at, metadata, target_backend) SELECT namespace, id, "
    "source_id, target_id, relation, weight, created_at, created_at, NULL, metadata, NULL "
    "FROM graph_edges;\n"
    "DROP TABLE graph_edges;\n"
    "ALTER TABLE graph_edges_new RENAME TO graph_edges;\n" VANTU_SQL_EDGES_UNIQUE_TRIPLE
        VANTU_SQL_EDGES_LOOKUP_INDEXES VANTU_SQL_EDGES_BACKEND_INDEX;

constexpr const char* kV12NullableNoteMetrics =
    "CREATE TABLE notes_new (\n" VANTU_SQL_NOTES_COLUMNS ");\n"
    "INSERT INTO notes_new (id, namespace, kind, status, name, content, salience, "
    "decay_factor, expires_at, properties, created_at, updated_at, deleted_at) SELECT id, "
    "namespace, kind, status, name, content, salience, decay_factor, expires_at, properties, "
    "created_at, updated_at, deleted_at FROM notes;\n"
    "DROP TABLE notes;\n"
    "ALTER TABLE notes_new RENAME TO notes;\n" VANTU_SQL_NOTES_INDEXES;

constexpr const char* kV15ProposalsOpen =
    "CREATE TABLE IF NOT EXISTS proposals_open (\n" VANTU_SQL_PROPOSALS_COLUMNS(
        "'open', 'changes_requested', 'approved', 'rejected', 'applied', 'withdrawn'") ");\n"
        VANTU_SQL_PROPOSALS_INDEXES;

constexpr const char* kV19KnowledgeAtoms =
    "CREATE TABLE IF NOT EXISTS knowledge_atoms (\n"
    "    id          TEXT PRIMARY KEY,\n"
    "    namespace   TEXT NOT NULL,\n"
    "    slug        TEXT NOT NULL,\n"
    "    name        TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    content     TEXT NOT NULL DEFAULT '',\n"
    "    tags        TEXT NOT NULL DEFAULT '[]',\n"
    "    properties  TEXT,\n"
    "    finalized   INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at  INTEGER NOT NULL,\n"
    "    updated_at  INTEGER NOT NULL,\n"
    "    deleted_at  INTEGER\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_knowledge_atoms_ns_slug "
    "ON knowledge_atoms(namespace, slug);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_atoms_ns ON knowledge_atoms(namespace);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_atoms_ns_created "
    "ON knowledge_atoms(namespace, created_at DESC);\n"
    "CREATE TABLE IF NOT EXISTS knowledge_domains (\n"
    "    id          TEXT PRIMARY KEY,\n"
    "    namespace   TEXT NOT NULL,\n"
    "    slug        TEXT NOT NULL,\n"
    "    name        TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    tags        TEXT NOT NULL DEFAULT '[]',\n"
    "    members     TEXT NOT NULL DEFAULT '[]',\n"
    "    created_at  INTEGER NOT NULL,\n"
    "    updated_at  INTEGER NOT NULL,\n"
    "    deleted_at  INTEGER\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_knowledge_domains_ns_slug "
    "ON knowledge_domains(namespace, slug);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_domains_ns ON knowledge_domains(namespace);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts_knowledge USING fts5(id UNINDEXED,"
    "namespace UNINDEXED,slug,name,description,content,content=knowledge_atoms,"
    "content_rowid=rowid,tokenize='trigram case_sensitive 0');\n"
    "CREATE TRIGGER IF NOT EXISTS fts_knowledge_ai AFTER INSERT ON knowledge_atoms "
    "WHEN new.deleted_at IS NULL BEGIN INSERT INTO fts_knowledge(rowid, id, namespace, slug, "
    "name, description, content) VALUES(new.rowid, new.id, new.namespace, new.slug, new.name, "
    "new.description, new.content); END;\n"
    "CREATE TRIGGER IF NOT EXISTS fts_knowledge_ad AFTER DELETE ON knowledge_atoms BEGIN "
    "INSERT INTO fts_knowledge(fts_knowledge, rowid, id, namespace, slug, name, description, "
    "content) VALUES('delete', old.rowid, old.id, old.namespace, old.slug, old.name, "
    "old.description, old.content); END;\n"
    "CREATE TRIGGER IF NOT EXISTS fts_knowledge_au AFTER UPDATE ON knowledge_atoms BEGIN "
    "INSERT INTO fts_knowledge(fts_knowledge, rowid, id, namespace, slug, name, description, "
    "content) VALUES('delete', old.rowid, old.id, old.namespace, old.slug, old.name, "
    "old.description, old.content); INSERT INTO fts_knowledge(rowid, id, namespace, slug, "
    "name, description, content) SELECT new.rowid, new.id, new.namespace, new.slug, new.name, "
    "new.description, new.content WHERE new.deleted_at IS NULL; END;\n";

constexpr const char* kV20BrainProfiles =
    "CREATE TABLE IF NOT EXISTS brain_profile_snapshots (\n"
    "    profile_id    TEXT NOT NULL,\n"
    "    namespace     TEXT NOT NULL DEFAULT 'default',\n"
    "    snapshot_json TEXT NOT NULL,\n"
    "    updated_at    INTEGER NOT NULL,\n"
    "    PRIMARY KEY (profile_id, namespace)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS brain_event_log (\n"
    "    id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    profile_id TEXT NOT NULL,\n"
    "    namespace  TEXT NOT NULL DEFAULT 'default',\n"
    "    event_kind TEXT NOT NULL,\n"
    "    payload    TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_brain_events_profile "
    "ON brain_event_log(profile_id, namespace, created_at);\n";

constexpr const char* kV21KnowledgeSections =
    "CREATE TABLE IF NOT EXISTS knowledge_sections (\n"
    "    id           TEXT PRIMARY KEY,\n"
    "    atom_id      TEXT NOT NULL,\n"
    "    namespace    TEXT NOT NULL,\n"
    "    section_type TEXT NOT NULL,\n"
    "    heading      TEXT NOT NULL DEFAULT '',\n"
    "    content      TEXT NOT NULL DEFAULT '',\n"
    "    tokens       INTEGER NOT NULL DEFAULT 0,\n"
    "    sort_order   INTEGER NOT NULL DEFAULT 0,\n"
    "    embedding    BLOB,\n"
    "    created_at   INTEGER NOT NULL,\n"
    "    updated_at   INTEGER NOT NULL,\n"
    "    FOREIGN KEY (atom_id) REFERENCES knowledge_atoms(id),\n"
    "    UNIQUE(atom_id, section_type)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_sections_atom ON knowledge_sections(atom_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_sections_ns_type "
    "ON knowledge_sections(namespace, section_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_sections_ns_atom "
    "ON knowledge_sections(namespace, atom_id);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts_sections USING fts5(id UNINDEXED,"
    "namespace UNINDEXED,atom_id UNINDEXED,section_type UNINDEXED,heading,content,"
    "content=knowledge_sections,content_rowid=rowid,tokenize='trigram case_sensitive 0');\n"
    "CREATE TRIGGER IF NOT EXISTS fts_sections_ai AFTER INSERT ON knowledge_sections BEGIN "
    "INSERT INTO fts_sections(rowid, id, namespace, atom_id, section_type, heading, content) "
    "VALUES(new.rowid, new.id, new.namespace, new.atom_id, new.section_type, new.heading, "
    "new.content); END;\n"
    "CREATE TRIGGER IF NOT EXISTS fts_sections_ad AFTER DELETE ON knowledge_sections BEGIN "
    "INSERT INTO fts_sections(fts_sections, rowid, id, namespace, atom_id, section_type, "
    "heading, content) VALUES('delete', old.rowid, old.id, old.namespace, old.atom_id, "
    "old.section_type, old.heading, old.content); END;\n"
    "CREATE TRIGGER IF NOT EXISTS fts_sections_au AFTER UPDATE ON knowledge_sections BEGIN "
    "INSERT INTO fts_sections(fts_sections, rowid, id, namespace, atom_id, section_type, "
    "heading, content) VALUES('delete', old.rowid, old.id, old.namespace, old.atom_id, "
    "old.section_type, old.heading, old.content); INSERT INTO fts_sections(rowid, id, "
    "namespace, atom_id, section_type, heading, content) VALUES(new.rowid, new.id, "
    "new.namespace, new.atom_id, new.section_type, new.heading, new.content); END;\n";

constexpr const char* kV22KnowledgeStatus =
    "ALTER TABLE knowledge_atoms ADD COLUMN status TEXT NOT NULL DEFAULT 'draft';\n"
    "ALTER TABLE knowledge_atoms ADD COLUMN source_uri TEXT;\n"
    "ALTER TABLE knowledge_atoms ADD COLUMN source_type TEXT;\n"
    "ALTER TABLE knowledge_sections ADD COLUMN status TEXT NOT NULL DEFAULT 'draft';\n"
    "ALTER TABLE knowledge_domains ADD COLUMN status TEXT NOT NULL DEFAULT 'draft';\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_atoms_ns_status "
    "ON knowledge_atoms(namespace, status);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_sections_status ON knowledge_sections(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_knowledge_domains_ns_status "
    "ON knowledge_domains(namespace, status);\n"
    "UPDATE knowledge_atoms SET status = 'reviewed' WHERE finalized = 1;\n";

constexpr const char* kPlaceholder = "SELECT 1;";

}  // namespace

const std::array<Migration, 22> MIGRATIONS = {{
    {"initial_schema", kV1InitialSchema, 1},
    {"add_name_to_notes", "ALTER TABLE notes ADD COLUMN name TEXT;", 2},
    {"add_events_namespace_created_index",
     "CREATE INDEX IF NOT EXISTS idx_events_ns_created ON events(namespace, created_at DESC);", 3},
    {"dedupe_graph_edge_triples", kV4DedupeEdges, 4},
    {"add_entity_type_to_entities",
     "ALTER TABLE entities ADD COLUMN entity_type TEXT NULL;\n" VANTU_SQL_ENTITIES_TYPE_INDEX, 5},
    {"reserved_adr043_embedding_pipeline_extensions", kPlaceholder, 6},
    {"reserved_adr046_event_sourced_proposals_index", kPlaceholder, 7},
    {"reserved_adr041_event_observations_and_session_id", kPlaceholder, 8},
    {"edge_lifecycle_and_target_backend", kV9EdgeLifecycle, 9},
    {"note_status_and_nullable_metrics",
     "ALTER TABLE notes ADD COLUMN status TEXT NOT NULL DEFAULT 'active';", 10},
    {"entity_tombstone_columns",
     "ALTER TABLE entities ADD COLUMN merged_into TEXT;\n"
     "ALTER TABLE entities ADD COLUMN merge_event_id TEXT;\n" VANTU_SQL_ENTITIES_MERGED_INDEX,
     11},
    {"nullable_note_metrics", kV12NullableNoteMetrics, 12},
    {"event_observability_provenance", "__v13_computed_at_runtime__", 13},
    {"embedding_model_registry", "__v14_computed_at_runtime__", 14},
    {"proposals_open", kV15ProposalsOpen, 15},
    {"vector_embedding_model_tag", "__v16_computed_at_runtime__", 16},
    {"vector_embedding_model_tag_preserving_rebuild", "__v17_computed_at_runtime__", 17},
    {"proposals_open_add_applying_status", "__v18_computed_at_runtime__", 18},
    {"knowledge_atoms_and_domains", kV19KnowledgeAtoms, 19},
    {"brain_profile_persistence", kV20BrainProfiles, 20},
    {"knowledge_sections", kV21KnowledgeSections, 21},
    {"knowledge_lifecycle_status", kV22KnowledgeStatus, 22},
}};

}  // namespace vantu
