// The numbered schema migrations, oldest first. Scripts run as one batch inside
// the migration's transaction; computed entries carry only a marker and get
// their statements from the database's state when they run.
#include "vantu/db/migrations.hpp"

#include "schema_sql.hpp"

namespace vantu {
namespace {

// Uses IF NOT EXISTS for its tables, so a file that already holds one of them keeps that table's
// own columns. The index macros are pasted in right after the table they serve, by literal
// concatenation. VANTU_SQL_EDGES_LOOKUP_INDEXES comes back in version 9 and
// VANTU_SQL_NOTES_INDEXES in version 12, so both may name just those columns that exist here
// already: an index on notes.status, for instance, would fail on a new database, as version 10
// adds that column. Edges are keyed by (namespace, id), so two namespaces may hold the same edge
// id; entities, notes and events are keyed by id alone.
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

// The DELETE has to come before the unique index, which SQLite refuses to build while duplicates
// remain. Of each group of edges with the same namespace, source, target and relation, the row
// with the lowest rowid stays: with equal edges at rowids 3, 7 and 9, row 3 is kept and 7 and 9
// go, along with their weight and metadata. Namespace is part of the group, so the same link in
// two namespaces is no duplicate. The rowid is available because graph_edges has a composite text
// key and is not declared WITHOUT ROWID.
constexpr const char* kV4DedupeEdges =
    "DELETE FROM graph_edges WHERE rowid NOT IN (SELECT MIN(rowid) FROM graph_edges "
    "GROUP BY namespace, source_id, target_id, relation);\n" VANTU_SQL_EDGES_UNIQUE_TRIPLE;

// Rebuilds graph_edges by filling a new table, dropping the old one and renaming. The SELECT reads
// just the columns that version 1 declares: updated_at starts as a copy of created_at, while
// deleted_at and target_backend start as NULL, so every copied edge is live. The indexes are made
// last, because index names are shared across the whole database and dropping a table drops its
// indexes with it. VANTU_SQL_EDGES_UNIQUE_TRIPLE also runs in version 4, before deleted_at exists,
// so its index cannot exempt deleted edges by that column.
constexpr const char* kV9EdgeLifecycle =
    "DROP INDEX IF EXISTS idx_graph_edges_unique_triple;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_source;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_target;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_relation;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_src_rel;\n"
    "DROP INDEX IF EXISTS idx_graph_edges_ns_tgt_rel;\n"
    "CREATE TABLE graph_edges_new (\n" VANTU_SQL_EDGES_COLUMNS
    ");\n"
    "INSERT INTO graph_edges_new (namespace, id, source_id, target_id, relation, weight, "
    "created_at, updated_at, deleted_at, metadata, target_backend) SELECT namespace, id, "
    "source_id, target_id, relation, weight, created_at, created_at, NULL, metadata, NULL "
    "FROM graph_edges;\n"
    "DROP TABLE graph_edges;\n"
    "ALTER TABLE graph_edges_new RENAME TO graph_edges;\n" VANTU_SQL_EDGES_UNIQUE_TRIPLE VANTU_SQL_EDGES_LOOKUP_INDEXES
        VANTU_SQL_EDGES_BACKEND_INDEX;

// Copies notes into a table with the newer column definitions, then takes over the old name. The
// SELECT needs name from version 2 and status from version 10, so both must have been applied
// before. Stored values are carried over as they are: a note that got the old default salience of
// 0.5 keeps 0.5 and does not become NULL. DROP TABLE takes the old indexes with it, which is why
// the index statements close the script. The runner skips this script when salience already
// accepts NULL, as told by legacy_guard.
constexpr const char* kV12NullableNoteMetrics =
    "CREATE TABLE notes_new (\n" VANTU_SQL_NOTES_COLUMNS
    ");\n"
    "INSERT INTO notes_new (id, namespace, kind, status, name, content, salience, "
    "decay_factor, expires_at, properties, created_at, updated_at, deleted_at) SELECT id, "
    "namespace, kind, status, name, content, salience, decay_factor, expires_at, properties, "
    "created_at, updated_at, deleted_at FROM notes;\n"
    "DROP TABLE notes;\n"
    "ALTER TABLE notes_new RENAME TO notes;\n" VANTU_SQL_NOTES_INDEXES;

// The status list is one string literal handed to the macro, so its commas do not split it into
// several macro arguments. It has no 'applying'; version 18 looks for that word in the stored
// CREATE statement and rebuilds the table when it is absent. Since IF NOT EXISTS leaves an
// existing proposals_open as it was, the stored statement may differ from this one, and so version
// 18 inspects the database instead of assuming this text.
constexpr const char* kV15ProposalsOpen = "CREATE TABLE IF NOT EXISTS proposals_open (\n" VANTU_SQL_PROPOSALS_COLUMNS(
    "'open', 'changes_requested', 'approved', 'rejected', 'applied', 'withdrawn'") ");\n" VANTU_SQL_PROPOSALS_INDEXES;

// The unique slug indexes have no WHERE clause, so a row with deleted_at set still holds its slug
// within its namespace. fts_knowledge is an external-content FTS5 table: it keeps the search index
// but reads column text from knowledge_atoms by rowid, so the triggers have to carry changes over.
// An FTS5 'delete' entry needs the old column values, as the index cannot look up what was there
// before; hence the update trigger passes old.* first and then new.*. Setting deleted_at on a live
// atom takes it out of search, because the second insert is conditional. The trigram tokenizer
// matches substrings of three or more characters.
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

// Snapshots are keyed by (profile_id, namespace), so a pair has one current snapshot and a second
// plain INSERT for it fails; the writer has to update or replace. The log holds many rows per
// pair. AUTOINCREMENT keeps ids rising and does not hand out the id of a deleted row again, so id
// can order two events with the same created_at. The index begins with the pair and ends with
// created_at, which lets one profile's events be read in time order without a sort. A writer that
// leaves out namespace lands in 'default'.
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

// Needs knowledge_atoms from version 19. UNIQUE(atom_id, section_type) allows an atom one section
// of a given type, so a second insert of that type fails unless the writer handles the conflict.
// The foreign key has no ON DELETE action: on a connection that enforces foreign keys, an atom
// cannot be deleted while it has sections. Sections have no deleted_at, so unlike the atom
// triggers these index rows without a condition. The columns of fts_sections must keep the names
// used in knowledge_sections, since FTS5 fetches the text from there by column name. embedding may
// be NULL, so a section can be stored without its vector.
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

// SQLite accepts a NOT NULL column in ADD COLUMN just when it has a non-NULL default, so existing
// rows read as 'draft' at first. The closing UPDATE then lifts finalized atoms: finalized = 1
// becomes 'reviewed', finalized = 0 stays 'draft'. Sections and domains stay 'draft', even those
// of a finalized atom. ADD COLUMN has no IF NOT EXISTS form, so a second run would fail on a
// duplicate column; the recorded version is what prevents it. The UPDATE also fires
// fts_knowledge_au for the rows it touches, so its cost grows with the number of finalized atoms.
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

// Live-record counts per namespace, kept by triggers in the writing
// transaction. The BEFORE INSERT trigger notes the live rows an insert may
// replace (INSERT OR REPLACE removes them without firing delete triggers); the
// AFTER INSERT trigger takes them off. An insert that becomes an update
// (ON CONFLICT DO UPDATE) leaves its note unused: the next insert clears it.
#define VANTU_SQL_RECORD_COUNT_TRIGGERS(TABLE, RECORD, REPLACED)                                                      \
    "DROP TRIGGER IF EXISTS record_counts_" RECORD                                                                    \
    "_bi;\n"                                                                                                          \
    "CREATE TRIGGER record_counts_" RECORD "_bi BEFORE INSERT ON " TABLE                                              \
    " BEGIN "                                                                                                         \
    "DELETE FROM record_counts_replaced WHERE record = '" RECORD "'; " REPLACED                                       \
    "END;\n"                                                                                                          \
    "DROP TRIGGER IF EXISTS record_counts_" RECORD                                                                    \
    "_ai;\n"                                                                                                          \
    "CREATE TRIGGER record_counts_" RECORD "_ai AFTER INSERT ON " TABLE                                               \
    " BEGIN "                                                                                                         \
    "UPDATE record_counts SET live = live - (SELECT COUNT(*) FROM record_counts_replaced r WHERE r.record = '" RECORD \
    "' AND r.namespace = record_counts.namespace) WHERE record = '" RECORD                                            \
    "' AND namespace IN "                                                                                             \
    "(SELECT namespace FROM record_counts_replaced WHERE record = '" RECORD                                           \
    "'); "                                                                                                            \
    "DELETE FROM record_counts_replaced WHERE record = '" RECORD                                                      \
    "'; "                                                                                                             \
    "INSERT INTO record_counts (namespace, record, live) SELECT new.namespace, '" RECORD                              \
    "', 1 "                                                                                                           \
    "WHERE new.deleted_at IS NULL ON CONFLICT (namespace, record) DO UPDATE SET live = live + 1; END;\n"              \
    "DROP TRIGGER IF EXISTS record_counts_" RECORD                                                                    \
    "_au;\n"                                                                                                          \
    "CREATE TRIGGER record_counts_" RECORD "_au AFTER UPDATE OF namespace, deleted_at ON " TABLE                      \
    " "                                                                                                               \
    "WHEN old.namespace IS NOT new.namespace OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN "          \
    "UPDATE record_counts SET live = live - 1 WHERE old.deleted_at IS NULL AND namespace = old.namespace "            \
    "AND record = '" RECORD                                                                                           \
    "'; "                                                                                                             \
    "INSERT INTO record_counts (namespace, record, live) SELECT new.namespace, '" RECORD                              \
    "', 1 "                                                                                                           \
    "WHERE new.deleted_at IS NULL ON CONFLICT (namespace, record) DO UPDATE SET live = live + 1; END;\n"              \
    "DROP TRIGGER IF EXISTS record_counts_" RECORD                                                                    \
    "_ad;\n"                                                                                                          \
    "CREATE TRIGGER record_counts_" RECORD "_ad AFTER DELETE ON " TABLE                                               \
    " BEGIN "                                                                                                         \
    "DELETE FROM record_counts_replaced WHERE record = '" RECORD                                                      \
    "' AND namespace = old.namespace AND "                                                                            \
    "id = old.id; "                                                                                                   \
    "UPDATE record_counts SET live = live - 1 WHERE old.deleted_at IS NULL AND namespace = old.namespace "            \
    "AND record = '" RECORD "'; END;\n"

// Notes the live row that has the incoming id, under the namespace that row is in now, which may
// differ from the new one. With live counts a = 3 and b = 1, replacing a live row of a by one in b
// notes (a, id): the AFTER INSERT trigger lowers a to 2 and raises b to 2. If SQLite does fire
// delete triggers for the replaced row (recursive_triggers on), the _ad trigger removes the note
// and lowers the count itself, so the row is taken off once. Edges spell out their own text, as
// they can collide by id or by triple; OR IGNORE then notes a row matching both once.
#define VANTU_SQL_REPLACED_BY_ID(TABLE, RECORD)                                            \
    "INSERT OR IGNORE INTO record_counts_replaced (record, namespace, id) SELECT '" RECORD \
    "', namespace, id "                                                                    \
    "FROM " TABLE " WHERE id = new.id AND deleted_at IS NULL; "

// Also indexes for a case-blind name match (with the kind and type a pattern
// may add, so that it wins over the kind indexes) and for newest-first pages
// of a namespace (of one kind or all). Re-running it rebuilds the counts from the
// rows and the triggers from their definitions.
constexpr const char* kV23RecordCountsAndLookups =
    "CREATE TABLE IF NOT EXISTS record_counts (\n"
    "    namespace TEXT NOT NULL,\n"
    "    record    TEXT NOT NULL,\n"
    "    live      INTEGER NOT NULL,\n"
    "    PRIMARY KEY (namespace, record)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS record_counts_replaced (\n"
    "    record    TEXT NOT NULL,\n"
    "    namespace TEXT NOT NULL,\n"
    "    id        TEXT NOT NULL,\n"
    "    PRIMARY KEY (record, namespace, id)\n"
    ") WITHOUT ROWID;\n"
    "DELETE FROM record_counts_replaced;\n"
    "DELETE FROM record_counts;\n"
    "INSERT INTO record_counts (namespace, record, live) SELECT namespace, 'entities', COUNT(*) FROM entities "
    "WHERE deleted_at IS NULL GROUP BY namespace;\n"
    "INSERT INTO record_counts (namespace, record, live) SELECT namespace, 'notes', COUNT(*) FROM notes "
    "WHERE deleted_at IS NULL GROUP BY namespace;\n"
    "INSERT INTO record_counts (namespace, record, live) SELECT namespace, 'edges', COUNT(*) FROM graph_edges "
    "WHERE deleted_at IS NULL GROUP BY namespace;\n"
    VANTU_SQL_RECORD_COUNT_TRIGGERS("entities", "entities", VANTU_SQL_REPLACED_BY_ID("entities", "entities"))
    VANTU_SQL_RECORD_COUNT_TRIGGERS("notes", "notes", VANTU_SQL_REPLACED_BY_ID("notes", "notes"))
    VANTU_SQL_RECORD_COUNT_TRIGGERS(
        "graph_edges", "edges",
        "INSERT OR IGNORE INTO record_counts_replaced (record, namespace, id) SELECT 'edges', namespace, id FROM "
        "graph_edges WHERE namespace = new.namespace AND id = new.id AND deleted_at IS NULL; "
        "INSERT OR IGNORE INTO record_counts_replaced (record, namespace, id) SELECT 'edges', namespace, id FROM "
        "graph_edges WHERE namespace = new.namespace AND source_id = new.source_id AND target_id = new.target_id "
        "AND relation = new.relation AND deleted_at IS NULL; ")
    "CREATE INDEX IF NOT EXISTS idx_entities_ns_name_nocase ON entities(namespace, name COLLATE NOCASE, kind, "
    "entity_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_entities_ns_created ON entities(namespace, created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_entities_ns_kind_created ON entities(namespace, kind, created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_ns_created ON notes(namespace, created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_ns_kind_created ON notes(namespace, kind, created_at DESC);\n";

#undef VANTU_SQL_REPLACED_BY_ID
#undef VANTU_SQL_RECORD_COUNT_TRIGGERS

// A batch that changes nothing. Versions 6, 7 and 8 use it, so they pass through the same path as
// real migrations and get their row in _schema_migrations.
constexpr const char* kPlaceholder = "SELECT 1;";

}  // namespace

// Entries must stay in rising version order: the runner skips versions up to the recorded one and
// stops at the first one past its limit. A new migration therefore goes at the end with the next
// number, 24, and the array size grows with it; an entry slipped in at or below a database's
// recorded version would not run there. Later scripts lean on earlier ones: 12 reads columns from
// 2 and 10, 21 and 22 need the tables of 19, and 23 uses entity_type from 5 and the edges'
// deleted_at from 9. A computed marker is not SQL, so its version must also be listed in
// is_computed, or the marker itself would be executed and fail.
const std::array<Migration, 23> MIGRATIONS = {{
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
    {"note_status_and_nullable_metrics", "ALTER TABLE notes ADD COLUMN status TEXT NOT NULL DEFAULT 'active';", 10},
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
    {"record_counts_and_name_lookup", kV23RecordCountsAndLookups, 23},
}};

}  // namespace vantu
