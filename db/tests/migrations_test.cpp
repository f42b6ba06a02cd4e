/*
 * Runs the schema migrations against SQLite databases and checks the tables, indexes, triggers,
 * rows and recorded history that result. The usual path brings an empty database to a chosen
 * version with migrate_through, plants the rows or tables a later step must cope with, finishes
 * with migrate and reads the outcome back through SQL. The order matters, because the planted
 * state has to exist before the step under test runs. Other cases call the name and dimension
 * helpers directly, start from a hand-written history, or open several pools on one file from
 * concurrent threads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "migration_compute.hpp"
#include "schema_fixture.hpp"
#include "test_support.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/migrations.hpp"

namespace {

using schema_test::RawDb;
using Strings = std::vector<std::string>;

// Reports a failure without stopping the test and turns it into 0. Callers compare the result with
// 23 or 30, so a failed run also shows at the place that asked for it.
std::uint32_t migrate(sqlite3* db) {
    auto r = vantu::run_migrations(db);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r.value_or(0);
}

// Leaves the history at `last`, so that a test can shape the database as step last + 1 will find
// it. A failed ASSERT returns from this helper only; the calling test carries on.
void migrate_through(sqlite3* db, std::uint32_t last) {
    auto r = vantu::schema_detail::run_migrations_through(db, last);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(*r, last);
}

// Position i holds the name of version i + 1, because the test reads the names ordered by version:
// entry 0 belongs to V1 and entry 8 to V9. A new migration needs its name appended here, and the
// literal 23s in the tests raised with it.
const Strings kNames = {
    "initial_schema",
    "add_name_to_notes",
    "add_events_namespace_created_index",
    "dedupe_graph_edge_triples",
    "add_entity_type_to_entities",
    "reserved_adr043_embedding_pipeline_extensions",
    "reserved_adr046_event_sourced_proposals_index",
    "reserved_adr041_event_observations_and_session_id",
    "edge_lifecycle_and_target_backend",
    "note_status_and_nullable_metrics",
    "entity_tombstone_columns",
    "nullable_note_metrics",
    "event_observability_provenance",
    "embedding_model_registry",
    "proposals_open",
    "vector_embedding_model_tag",
    "vector_embedding_model_tag_preserving_rebuild",
    "proposals_open_add_applying_status",
    "knowledge_atoms_and_domains",
    "brain_profile_persistence",
    "knowledge_sections",
    "knowledge_lifecycle_status",
    "record_counts_and_name_lookup",
};

TEST(Migrations, FreshDatabaseReachesTheCurrentSchemaOnce) {
    RawDb db;
    EXPECT_EQ(migrate(db), 23u);
    EXPECT_EQ(db.column("SELECT name FROM _schema_migrations ORDER BY version"), kNames);
    // Lowest, highest and count together rule out a hole: versions are unique, so 23 rows between
    // 1 and 23 must be every number in that range.
    EXPECT_EQ(db.scalar("SELECT MIN(version) || '-' || MAX(version) || '-' || COUNT(*) FROM _schema_migrations"),
              "1-23-23");

    // Whole rows are kept, not just the versions, so the second run may neither add a row nor
    // rewrite an existing one.
    auto history = db.rows("SELECT * FROM _schema_migrations ORDER BY version");
    EXPECT_EQ(migrate(db), 23u);
    EXPECT_EQ(db.rows("SELECT * FROM _schema_migrations ORDER BY version"), history);

    // These lists are compared as vectors. A column in another position fails the check just as a
    // missing or an extra one does.
    EXPECT_EQ(db.columns_of("notes"), schema_test::kNoteColumns);
    EXPECT_EQ(db.columns_of("entities"),
              (Strings{"id", "namespace", "kind", "name", "description", "properties", "tags", "created_at",
                       "updated_at", "deleted_at", "entity_type", "merged_into", "merge_event_id"}));
    EXPECT_EQ(db.columns_of("graph_edges"), schema_test::kEdgeColumns);
    EXPECT_EQ(db.columns_of("events"),
              (Strings{"id", "namespace", "verb", "substrate", "actor", "outcome", "data", "duration_us", "target_id",
                       "created_at", "kind", "payload", "payload_schema_version", "profile_state_version", "session_id",
                       "aggregate_kind", "aggregate_id"}));
    EXPECT_EQ(db.columns_of("event_observations"), schema_test::kObservationColumns);
    EXPECT_EQ(db.columns_of("knowledge_atoms"),
              (Strings{"id", "namespace", "slug", "name", "description", "content", "tags", "properties", "finalized",
                       "created_at", "updated_at", "deleted_at", "status", "source_uri", "source_type"}));
    EXPECT_EQ(db.columns_of("_embedding_models"),
              (Strings{"id", "engine_name", "model_id", "key_version", "dim", "output_dim", "status", "activated_at",
                       "superseded_at", "superseded_by", "canonical_key", "created_at"}));
    // Nullable metrics without defaults after the rebuild.
    EXPECT_EQ(db.scalar("SELECT \"notnull\" || '/' || COALESCE(dflt_value, 'none') FROM pragma_table_info('notes') "
                        "WHERE name = 'salience'"),
              "0/none");

    // The loop over this list proves presence only, so an index that is created but not listed
    // goes unnoticed. The trigger count further down is exact instead.
    const Strings indexes = {"idx_entities_namespace",
                             "idx_entities_kind",
                             "idx_entities_name",
                             "idx_entities_created",
                             "idx_entities_kind_entity_type",
                             "idx_entities_merged_into",
                             "idx_graph_edges_unique_triple",
                             "idx_graph_edges_ns_source",
                             "idx_graph_edges_ns_target",
                             "idx_graph_edges_ns_relation",
                             "idx_graph_edges_ns_src_rel",
                             "idx_graph_edges_ns_tgt_rel",
                             "idx_graph_edges_target_backend",
                             "idx_notes_namespace",
                             "idx_notes_kind",
                             "idx_notes_created",
                             "idx_events_namespace",
                             "idx_events_verb",
                             "idx_events_substrate",
                             "idx_events_created",
                             "idx_events_ns_created",
                             "idx_events_kind",
                             "idx_events_session",
                             "idx_events_ns_created_id",
                             "idx_events_payload_proposal_id",
                             "idx_event_obs_entity",
                             "idx_event_obs_event_role",
                             "idx_embed_models_one_active",
                             "idx_embed_models_engine_status",
                             "idx_proposals_open_ns_status",
                             "idx_proposals_open_proposer",
                             "idx_proposals_open_updated",
                             "idx_knowledge_atoms_ns_slug",
                             "idx_knowledge_atoms_ns",
                             "idx_knowledge_atoms_ns_created",
                             "idx_knowledge_domains_ns_slug",
                             "idx_knowledge_domains_ns",
                             "idx_brain_events_profile",
                             "idx_knowledge_sections_atom",
                             "idx_knowledge_sections_ns_type",
                             "idx_knowledge_sections_ns_atom",
                             "idx_knowledge_atoms_ns_status",
                             "idx_knowledge_sections_status",
                             "idx_knowledge_domains_ns_status",
                             "idx_entities_ns_name_nocase",
                             "idx_entities_ns_created",
                             "idx_entities_ns_kind_created",
                             "idx_notes_ns_created",
                             "idx_notes_ns_kind_created"};
    for (const auto& name : indexes) EXPECT_TRUE(db.has_object("index", name)) << name;
    for (const auto& name : {"fts_knowledge_ai", "fts_knowledge_ad", "fts_knowledge_au", "fts_sections_ai",
                             "fts_sections_ad", "fts_sections_au"})
        EXPECT_TRUE(db.has_object("trigger", name)) << name;
    // Counts all triggers in the database, of which six are named above. One that gets lost in a
    // table rebuild changes the number even though its name is not listed here.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), "18");

    // Partial, expression and unique indexes keep their shape.
    EXPECT_EQ(db.scalar("SELECT \"unique\" || partial FROM pragma_index_list('graph_edges') "
                        "WHERE name = 'idx_graph_edges_target_backend'"),
              "01");
    // The two digits are the unique flag and the partial flag. "01" above is a plain index with a
    // WHERE clause; "11" here is a unique one with a WHERE clause, so uniqueness holds only among
    // the rows that the clause selects.
    EXPECT_EQ(db.scalar("SELECT \"unique\" || partial FROM pragma_index_list('_embedding_models') "
                        "WHERE name = 'idx_embed_models_one_active'"),
              "11");
    // SQLite reports cid -2 for an index term that is an expression instead of a table column;
    // seqno 0 is the first term.
    EXPECT_EQ(db.scalar("SELECT cid FROM pragma_index_xinfo('idx_events_payload_proposal_id') WHERE seqno = 0"), "-2");

    // V18 ran over the table V15 had just made, and the triggers keep the text index in step.
    EXPECT_NE(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'proposals_open'").find("'applying'"),
              std::string::npos);
    // The insert does not mention the text index, so the hit below can come only from a trigger.
    // The query 'owner' is just a part of the stored word 'ownership', so the hit also depends on
    // a tokenizer that does not demand the whole word.
    db.exec(
        "INSERT INTO knowledge_atoms (id, namespace, slug, name, content, created_at, updated_at) "
        "VALUES ('a1', 'ns', 'rust-borrow', 'Borrowing', 'ownership rules', 1, 1)");
    EXPECT_EQ(db.scalar("SELECT id FROM fts_knowledge WHERE fts_knowledge MATCH 'owner'"), "a1");
    db.exec(
        "INSERT INTO knowledge_sections (id, atom_id, namespace, section_type, content, created_at, updated_at) "
        "VALUES ('s1', 'a1', 'ns', 'summary', 'lifetimes explained', 1, 1)");
    EXPECT_EQ(db.scalar("SELECT id FROM fts_sections WHERE fts_sections MATCH 'lifetime'"), "s1");
}

// Each half brings the schema by hand to a state that a later step would otherwise produce, while
// the history still lists that step as outstanding. The run must reach 23 all the same and record
// the step under its usual name.
TEST(Migrations, LegacyGuardsRecordWithoutRunning) {
    // notes already has `name` while the history ends at 1: V2 would fail on a duplicate column.
    RawDb a;
    migrate_through(a, 1);
    a.exec("ALTER TABLE notes ADD COLUMN name TEXT");
    EXPECT_EQ(migrate(a), 23u);
    EXPECT_EQ(a.scalar("SELECT name FROM _schema_migrations WHERE version = 2"), "add_name_to_notes");

    // salience already nullable at history 11: V12 is recorded, notes keeps its own rows and shape.
    RawDb b;
    migrate_through(b, 11);
    // Only salience loses its NOT NULL here; decay_factor keeps it. The old table is dropped
    // before the rename because its name has to be free, and the row goes in last, into the
    // renamed table, with salience left NULL.
    b.exec(
        "CREATE TABLE notes_x (id TEXT PRIMARY KEY, namespace TEXT NOT NULL, kind TEXT NOT NULL, "
        "content TEXT NOT NULL DEFAULT '', salience REAL, decay_factor REAL NOT NULL DEFAULT 0.0, "
        "expires_at INTEGER, properties TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
        "deleted_at INTEGER, name TEXT, status TEXT NOT NULL DEFAULT 'active');"
        "DROP TABLE notes; ALTER TABLE notes_x RENAME TO notes;"
        "INSERT INTO notes (id, namespace, kind, created_at, updated_at) VALUES ('n1', 'ns', 'memory', 1, 1);");
    // Taken after the swap and before the run, so it describes the hand-made table and not the one
    // that the first eleven steps built.
    auto before = b.columns_of("notes");
    EXPECT_EQ(migrate(b), 23u);
    EXPECT_EQ(b.columns_of("notes"), before);
    EXPECT_EQ(b.scalar("SELECT name FROM _schema_migrations WHERE version = 12"), "nullable_note_metrics");
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes"), "1");
}

// The runner starts after the highest recorded version and does not look below it. Three unusual
// histories show what follows: a database that is ahead, one with a gap, and one whose highest
// version does not fit the type.
TEST(Migrations, OnlyTheHighestRecordedVersionCounts) {
    RawDb newer;  // recorded by a newer program
    // No migration has run on this database, so the history table must be created by hand. Since
    // 30 is above 23, nothing is applied: migrate returns 30 and the notes table never appears.
    newer.exec(
        "CREATE TABLE _schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "applied_at INTEGER NOT NULL); INSERT INTO _schema_migrations VALUES (30, 'future', 1);");
    EXPECT_EQ(migrate(newer), 30u);
    EXPECT_FALSE(newer.has_object("table", "notes"));

    RawDb gap;  // 1..12 and 15: V13 and V14 are never applied
    migrate_through(gap, 12);
    gap.exec("INSERT INTO _schema_migrations VALUES (15, 'proposals_open', 1)");
    EXPECT_EQ(migrate(gap), 23u);
    EXPECT_FALSE(gap.has_object("table", "event_observations"));
    EXPECT_FALSE(gap.has_object("table", "_embedding_models"));
    // 12 rows from the first run, the one inserted by hand for 15, and 8 more for versions 16 to
    // 23 make 21.
    EXPECT_EQ(gap.scalar("SELECT COUNT(*) FROM _schema_migrations"), "21");

    RawDb huge;  // a version beyond 32 bits reads as 0, so V1's history insert collides
    migrate_through(huge, 23);
    // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold. All 23 versions are
    // already recorded, so it is only this row that sends the runner back to V1.
    huge.exec("INSERT INTO _schema_migrations VALUES (4294967296, 'odd', 1)");
    auto r = vantu::run_migrations(huge);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, vantu::DbError::Kind::Migration);
    EXPECT_EQ(r.error().version, 1u);
    // The text shows that the clash is over the history row and not over a table that exists
    // already.
    EXPECT_EQ(r.error().to_string(), "migration v1 failed: UNIQUE constraint failed: _schema_migrations.version");
}

// A step and its history row stand or fall together. After the failure the schema, the rows, the
// highest version and the transaction state must all be what they were before the run.
TEST(Migrations, FailingScriptLeavesItsTableAndHistoryUnchanged) {
    RawDb db;
    migrate_through(db, 8);
    // graph_edges without `metadata`: V9's copy fails half-way through its script.
    db.exec(
        "DROP TABLE graph_edges; CREATE TABLE graph_edges (namespace TEXT NOT NULL, id TEXT NOT NULL, "
        "source_id TEXT NOT NULL, target_id TEXT NOT NULL, relation TEXT NOT NULL, weight REAL NOT NULL "
        "DEFAULT 1.0, created_at INTEGER NOT NULL, PRIMARY KEY (namespace, id));"
        "CREATE INDEX idx_graph_edges_ns_source ON graph_edges(namespace, source_id);"
        "INSERT INTO graph_edges VALUES ('ns', 'e1', 'a', 'b', 'contains', 1.0, 5);");
    // Includes the sql text of every object, so a half-done rename, a lost index or a leftover
    // working table would show up as a difference after the failed run.
    auto schema_before = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");

    auto r = vantu::run_migrations(db);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "migration v9 failed: no such column: metadata");
    EXPECT_EQ(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
    EXPECT_EQ(db.rows("SELECT * FROM graph_edges"),
              (std::vector<Strings>{{"ns", "e1", "a", "b", "contains", "1.0", "5"}}));
    EXPECT_EQ(db.scalar("SELECT MAX(version) FROM _schema_migrations"), "8");
    // sqlite3_get_autocommit returns non-zero only outside an explicit transaction, so this shows
    // that the failed step left none open on the connection.
    EXPECT_TRUE(sqlite3_get_autocommit(db));
}

TEST(Migrations, DedupeKeepsTheFirstEdgeOfEachTriple) {
    RawDb db;
    // Stops before V4, so that the duplicates inserted next are already there when that step runs.
    migrate_through(db, 3);
    // e1, e2 and e3 agree in namespace, source, target and relation, so one of them stays: e1,
    // which is first by id, by created_at and by insertion alike. e4 differs in its relation and
    // e5 in its namespace, so both count as edges of their own.
    db.exec(
        "INSERT INTO graph_edges (namespace, id, source_id, target_id, relation, weight, created_at) VALUES "
        "('ns', 'e1', 'a', 'b', 'contains', 0.1, 1), ('ns', 'e2', 'a', 'b', 'contains', 0.2, 2),"
        "('ns', 'e3', 'a', 'b', 'contains', 0.3, 3), ('ns', 'e4', 'a', 'b', 'extends', 0.4, 4),"
        "('other', 'e5', 'a', 'b', 'contains', 0.5, 5)");
    EXPECT_EQ(migrate(db), 23u);
    EXPECT_EQ(db.column("SELECT id FROM graph_edges ORDER BY id"), (Strings{"e1", "e4", "e5"}));
    // V9 carried created_at into updated_at.
    EXPECT_EQ(db.scalar("SELECT updated_at || '/' || COALESCE(deleted_at, 'null') FROM graph_edges WHERE id = 'e4'"),
              "4/null");
}

TEST(Migrations, EventPayloadIsCopiedOnlyWhenBothColumnsExisted) {
    RawDb both;
    migrate_through(both, 12);
    // The insert leaves out payload, so all three rows start with the default '{}'. Only v1 has
    // data worth copying; the empty text of v2 and the NULL of v3 must not replace a payload that
    // is valid JSON.
    both.exec(
        "ALTER TABLE events ADD COLUMN payload TEXT NOT NULL DEFAULT '{}';"
        "INSERT INTO events (id, namespace, verb, substrate, actor, outcome, data, created_at) VALUES "
        "('v1', 'ns', 'create', 'note', 'me', 'success', '{\"x\":1}', 1),"
        "('v2', 'ns', 'create', 'note', 'me', 'success', '', 2),"
        "('v3', 'ns', 'create', 'note', 'me', 'success', NULL, 3)");
    EXPECT_EQ(migrate(both), 23u);
    EXPECT_EQ(both.column("SELECT payload FROM events ORDER BY id"), (Strings{"{\"x\":1}", "{}", "{}"}));

    RawDb data_only;
    migrate_through(data_only, 12);
    data_only.exec(
        "INSERT INTO events (id, namespace, verb, substrate, actor, outcome, data, created_at) VALUES "
        "('v1', 'ns', 'create', 'note', 'me', 'success', '{\"x\":1}', 1)");
    EXPECT_EQ(migrate(data_only), 23u);
    // Here payload did not exist before the run, so it keeps '{}' although data holds a value. The
    // row was also written without a kind and comes out as 'audit'.
    EXPECT_EQ(data_only.scalar("SELECT payload || ' ' || data || ' ' || kind FROM events"), "{} {\"x\":1} audit");
}

// An ordinary table named vec_ plus a plain identifier gains two columns, and two indexes named
// after the table. A name that would need quoting is passed over, so "vec_bad-name" keeps its two
// columns.
TEST(Migrations, PlainVectorTablesGainModelColumns) {
    RawDb db;
    migrate_through(db, 13);
    db.exec(
        "CREATE TABLE vec_legacy (subject_id TEXT PRIMARY KEY, namespace TEXT, kind TEXT, embedding BLOB);"
        "CREATE TABLE \"vec_bad-name\" (subject_id TEXT PRIMARY KEY, embedding BLOB);"
        "INSERT INTO vec_legacy VALUES ('s1', 'ns', 'note', x'00');");
    EXPECT_EQ(migrate(db), 23u);
    EXPECT_EQ(db.columns_of("vec_legacy"),
              (Strings{"subject_id", "namespace", "kind", "embedding", "embedding_model_id", "embedding_model"}));
    // The row was there before the column, so it must be given a value: the same name that the tag
    // lookup falls back to for a table it does not know.
    EXPECT_EQ(db.scalar("SELECT embedding_model FROM vec_legacy"), "all-minilm-l6-v2");
    EXPECT_TRUE(db.has_object("index", "idx_vec_legacy_model"));
    EXPECT_TRUE(db.has_object("index", "idx_vec_legacy_subject_model"));
    EXPECT_EQ(db.columns_of("vec_bad-name"), (Strings{"subject_id", "embedding"}));
}

TEST(Migrations, Vec0TablesAreRebuiltWithFieldAndModelName) {
    RawDb db;
    migrate_through(db, 16);
    // FLOAT[4] in capitals and float[ 2 ] with blanks test how the dimension is read from the
    // declaration. If either form were not recognised, its table would be left as it was and the
    // later query for embedding_model would find no such column.
    db.exec(
        "CREATE VIRTUAL TABLE vec_bge_small_en_v1_5 USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT, "
        "kind TEXT, embedding FLOAT[4]);"
        "INSERT INTO vec_bge_small_en_v1_5 (subject_id, namespace, kind, embedding) VALUES "
        "('s1', 'ns', 'note', '[1,0,0,0]'), ('s2', 'ns2', 'entity', '[0,1,0,0]');"
        "CREATE VIRTUAL TABLE vec_custom USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT, kind TEXT, "
        "field TEXT, embedding float[ 2 ]);"
        "INSERT INTO vec_custom (subject_id, namespace, kind, field, embedding) VALUES ('c1', 'ns', 'note', 'body', "
        "'[1,1]');"
        "CREATE VIRTUAL TABLE vec_ USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT, kind TEXT, "
        "embedding float[3]);"
        "INSERT INTO vec_ (subject_id, namespace, kind, embedding) VALUES ('u1', 'ns', 'note', '[1,2,3]');"
        "CREATE VIRTUAL TABLE vec_int8 USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT, kind TEXT, "
        "embedding int8[4]);");
    // hex() shows the raw bytes of the vector, so the comparison after the run proves an exact
    // copy and not one that merely prints alike.
    auto blob_before = db.scalar("SELECT hex(embedding) FROM vec_bge_small_en_v1_5 WHERE subject_id = 's2'");
    auto untouched = db.scalar("SELECT sql FROM sqlite_master WHERE name = 'vec_int8'");

    EXPECT_EQ(migrate(db), 23u);

    // The model tag is the catalogue name the vector store searches by.
    EXPECT_EQ(db.rows("SELECT subject_id, namespace, kind, field, embedding_model FROM vec_bge_small_en_v1_5 "
                      "ORDER BY subject_id"),
              (std::vector<Strings>{{"s1", "ns", "note", "", "bge-small-en-v1.5"},
                                    {"s2", "ns2", "entity", "", "bge-small-en-v1.5"}}));
    EXPECT_EQ(db.scalar("SELECT hex(embedding) FROM vec_bge_small_en_v1_5 WHERE subject_id = 's2'"), blob_before);
    auto rebuilt = db.scalar("SELECT sql FROM sqlite_master WHERE name = 'vec_bge_small_en_v1_5'");
    // The table was declared as FLOAT[4] without a metric. Lower case and the added cosine metric
    // in the stored declaration show that it was created anew.
    EXPECT_NE(rebuilt.find("embedding float[4] distance_metric=cosine"), std::string::npos) << rebuilt;
    // Checks that the rebuilt table can still be searched: the query vector is the one stored for
    // s2, so with k = 1 s2 must be the single answer.
    EXPECT_EQ(db.scalar("SELECT subject_id FROM vec_bge_small_en_v1_5 WHERE embedding MATCH '[0,1,0,0]' AND k = 1"),
              "s2");

    // An existing field is kept; a key outside the catalogue falls back.
    EXPECT_EQ(db.scalar("SELECT field || '/' || embedding_model FROM vec_custom"), "body/all-minilm-l6-v2");
    EXPECT_EQ(db.scalar("SELECT embedding_model FROM vec_"), "all-minilm-l6-v2");
    // No float[...] dimension: left as it was.
    EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'vec_int8'"), untouched);
    EXPECT_FALSE(db.has_object("table", "tmp_vec_bge_small_en_v1_5"));
}

TEST(Migrations, ModelTagAndDimensionReading) {
    using vantu::schema_detail::vec_dimension_of;
    using vantu::schema_detail::vec_table_model_tag;
    EXPECT_EQ(vec_table_model_tag("vec_all_minilm_l6_v2"), "all-minilm-l6-v2");
    // An underscore in a table name can stand for a hyphen or for a dot: 0_6b becomes 0.6b while
    // the others become hyphens. Replacing characters could not tell the two apart, so the name
    // has to be looked up.
    EXPECT_EQ(vec_table_model_tag("vec_qwen3_embedding_0_6b"), "qwen3-embedding-0.6b");
    EXPECT_EQ(vec_table_model_tag("vec_BGE_SMALL_EN_V1_5"), "all-minilm-l6-v2");  // keys keep their case
    EXPECT_EQ(vec_table_model_tag("vec_"), "all-minilm-l6-v2");

    // The number is found after float[ in either letter case, with blanks or a plus sign before
    // it. An empty bracket, a value beyond 32 bits such as 2^32, a missing closing bracket and
    // another element type all give nullopt, not a guessed dimension.
    EXPECT_EQ(vec_dimension_of("x USING vec0(e FLOAT[384])"), 384u);
    EXPECT_EQ(vec_dimension_of("e float[ +8 ] distance_metric=cosine"), 8u);
    EXPECT_EQ(vec_dimension_of("e float[]"), std::nullopt);
    EXPECT_EQ(vec_dimension_of("e float[4294967296]"), std::nullopt);
    EXPECT_EQ(vec_dimension_of("e float[12"), std::nullopt);
    EXPECT_EQ(vec_dimension_of("e bit[8]"), std::nullopt);
}

TEST(Migrations, ProposalsKeepTheirRowsAndAcceptApplying) {
    RawDb db;
    migrate_through(db, 15);
    db.exec(
        "INSERT INTO proposals_open (proposal_id, namespace, proposer, title, status, created_at, updated_at, "
        "review_count) VALUES ('p1', 'ns', 'me', 'Merge', 'approved', 1, 2, 3)");
    EXPECT_EQ(migrate(db), 23u);
    EXPECT_EQ(db.rows("SELECT proposal_id, status, review_count FROM proposals_open"),
              (std::vector<Strings>{{"p1", "approved", "3"}}));
    // The check made by V15 does not admit this status, so the update depends on V18 having
    // replaced the table. The old copy under the name proposals_open_v15 must be gone afterwards.
    db.exec("UPDATE proposals_open SET status = 'applying'");
    EXPECT_FALSE(db.has_object("table", "proposals_open_v15"));
    EXPECT_TRUE(db.has_object("index", "idx_proposals_open_updated"));

    // Once the check allows 'applying', the computation yields nothing to do.
    auto again = vantu::schema_detail::computed_migration_script(db, 18);
    ASSERT_TRUE(again.has_value());
    // A statement without effect stands for "nothing to do", so the caller still receives a script
    // that it can run like any other.
    EXPECT_EQ(*again, "SELECT 1;");
}

TEST(Migrations, FinalizedAtomsBecomeReviewed) {
    RawDb db;
    migrate_through(db, 21);
    // a1 has finalized = 1 and becomes 'reviewed'. a2 has 0, and the domain is written without
    // such a flag, so both end up as 'draft'.
    db.exec(
        "INSERT INTO knowledge_atoms (id, namespace, slug, name, finalized, created_at, updated_at) VALUES "
        "('a1', 'ns', 'one', 'One', 1, 1, 1), ('a2', 'ns', 'two', 'Two', 0, 1, 1);"
        "INSERT INTO knowledge_domains (id, namespace, slug, name, created_at, updated_at) "
        "VALUES ('d1', 'ns', 'd', 'D', 1, 1);");
    EXPECT_EQ(migrate(db), 23u);
    EXPECT_EQ(db.column("SELECT status FROM knowledge_atoms ORDER BY id"), (Strings{"reviewed", "draft"}));
    EXPECT_EQ(db.scalar("SELECT status FROM knowledge_domains"), "draft");
}

// Six threads open the same new file and migrate it at once. Whoever gets there first, every
// opener must succeed and the history must hold one row for each migration. Three rounds, each
// with a file of its own, give the race several chances to show.
TEST(Migrations, PoolsOpeningANewFileTogetherApplyEachMigrationOnce) {
    vantu::testing::TempDir dir;
    for (int round = 0; round < 3; ++round) {
        const auto path = dir.file("together-" + std::to_string(round) + ".db");
        // One slot for each thread. The vector keeps its size while they run and each thread
        // writes only its own element, so no lock is needed.
        std::vector<std::string> failures(6);
        std::vector<std::thread> openers;
        // i is captured by value because the loop changes it while earlier threads are running.
        // The rest is captured by reference, which holds because all threads are joined before the
        // variables of this round go out of scope.
        for (std::size_t i = 0; i < failures.size(); ++i)
            openers.emplace_back([&, i] {
                vantu::PoolConfig config;
                config.path = path;
                config.max_readers = 1;
                auto pool = vantu::Pool::open(config);
                // Stores the message and leaves the lambda in one statement; without a pool there
                // is nothing to migrate. Failures are collected here and checked by the main
                // thread after the join.
                if (!pool) return void(failures[i] = "open: " + pool.error().to_string());
                auto migrated = vantu::migrate_pool(**pool);
                if (!migrated) failures[i] = migrated.error().to_string();
            });
        for (auto& t : openers) t.join();
        for (const auto& failure : failures) EXPECT_EQ(failure, "");
        RawDb db(path.string());
        // Both expected numbers come from the migration list itself, so this check needs no change
        // when a migration is added. With 23 entries ending at version 23 the text is "23-23".
        EXPECT_EQ(db.scalar("SELECT COUNT(*) || '-' || MAX(version) FROM _schema_migrations"),
                  std::to_string(vantu::MIGRATIONS.size()) + "-" + std::to_string(vantu::MIGRATIONS.back().version));
    }
}

}  // namespace
