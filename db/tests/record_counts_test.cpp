// The live-record counts that the write triggers keep, and the plans of the
// lookups that the migration's indexes serve.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "migration_compute.hpp"
#include "schema_fixture.hpp"
#include "store_fixture.hpp"
#include "vantu/db/entity_store.hpp"
#include "vantu/db/graph_store.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/note_store.hpp"

namespace {

using schema_test::RawDb;
using CountRows = std::vector<std::vector<std::string>>;

// The counts as kept, zero rows left out, against a count of the rows themselves.
constexpr const char* kCountsKept =
    "SELECT namespace, record, live FROM record_counts WHERE live <> 0 ORDER BY namespace, record";
constexpr const char* kCountsRecounted =
    "SELECT namespace, record, live FROM (SELECT namespace, 'entities' AS record, COUNT(*) AS live FROM entities "
    "WHERE deleted_at IS NULL GROUP BY namespace UNION ALL SELECT namespace, 'notes', COUNT(*) FROM notes WHERE "
    "deleted_at IS NULL GROUP BY namespace UNION ALL SELECT namespace, 'edges', COUNT(*) FROM graph_edges WHERE "
    "deleted_at IS NULL GROUP BY namespace) ORDER BY namespace, record";

std::string counts_note_row(const std::string& id, const std::string& ns, const char* deleted = "NULL") {
    return "('" + id + "', '" + ns + "', 'observation', 'c', 1, 1, " + deleted + ")";
}
constexpr const char* kCountsNoteInsert =
    "INTO notes (id, namespace, kind, content, created_at, updated_at, deleted_at) VALUES ";

std::string counts_entity_row(const std::string& id, const std::string& ns, const char* deleted = "NULL") {
    return "('" + id + "', '" + ns + "', 'concept', 'n " + id + "', 1, 1, " + deleted + ")";
}
constexpr const char* kCountsEntityInsert =
    "INTO entities (id, namespace, kind, name, created_at, updated_at, deleted_at) VALUES ";

std::string counts_edge_row(const std::string& id, const std::string& ns, const std::string& source,
                            const std::string& target, const char* deleted = "NULL") {
    return "('" + ns + "', '" + id + "', '" + source + "', '" + target + "', 'depends_on', 1, 1, " + deleted + ")";
}
constexpr const char* kCountsEdgeInsert =
    "INTO graph_edges (namespace, id, source_id, target_id, relation, created_at, updated_at, deleted_at) VALUES ";

// The edge store's upsert, which resolves a clash on the id or on the triple by updating.
std::string counts_edge_upsert(const std::string& row) {
    return std::string("INSERT ") + kCountsEdgeInsert + row +
           " ON CONFLICT(namespace, id) DO UPDATE SET source_id = excluded.source_id, target_id = excluded.target_id, "
           "deleted_at = NULL ON CONFLICT(namespace, source_id, target_id, relation) DO UPDATE SET deleted_at = NULL";
}

TEST(RecordCounts, FollowEveryFormOfWrite) {
    RawDb db;
    ASSERT_TRUE(vantu::run_migrations(db));
    const std::vector<std::string> steps = {
        // Plain inserts, one of them deleted; several rows in one statement.
        std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n1", "a") + "," + counts_note_row("n2", "a") +
            "," + counts_note_row("n3", "b") + "," + counts_note_row("n4", "b", "5"),
        std::string("INSERT ") + kCountsEntityInsert + counts_entity_row("e1", "a") + "," +
            counts_entity_row("e2", "a") + "," + counts_entity_row("e3", "b", "5"),
        std::string("INSERT ") + kCountsEdgeInsert + counts_edge_row("g1", "a", "e1", "e2") + "," +
            counts_edge_row("g2", "a", "e2", "e1") + "," + counts_edge_row("g3", "b", "e1", "e2", "5"),
        // Upserts that update: a namespace move, a revival, an unchanged row.
        std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n1", "b") +
            " ON CONFLICT(id) DO UPDATE SET namespace = excluded.namespace, deleted_at = excluded.deleted_at",
        std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n4", "b") +
            " ON CONFLICT(id) DO UPDATE SET namespace = excluded.namespace, deleted_at = excluded.deleted_at",
        std::string("INSERT ") + kCountsEntityInsert + counts_entity_row("e1", "a") +
            " ON CONFLICT(id) DO UPDATE SET name = 'x'",
        // Replacing inserts: live over live, live over deleted, deleted over live, several at once.
        std::string("INSERT OR REPLACE ") + kCountsNoteInsert + counts_note_row("n2", "a"),
        std::string("INSERT OR REPLACE ") + kCountsEntityInsert + counts_entity_row("e3", "a"),
        std::string("INSERT OR REPLACE ") + kCountsEntityInsert + counts_entity_row("e2", "b", "7"),
        std::string("REPLACE ") + kCountsNoteInsert + counts_note_row("n2", "c") + "," + counts_note_row("n3", "c") +
            "," + counts_note_row("n5", "c"),
        // Ignored inserts change nothing.
        std::string("INSERT OR IGNORE ") + kCountsNoteInsert + counts_note_row("n5", "a"),
        std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n5", "a") + " ON CONFLICT(id) DO NOTHING",
        // Soft deletes, undeletes, moves and hard deletes.
        "UPDATE notes SET deleted_at = 9 WHERE id = 'n5'",
        "UPDATE notes SET deleted_at = 10 WHERE id = 'n5'",
        "UPDATE notes SET deleted_at = NULL, namespace = 'a' WHERE id = 'n5'",
        "UPDATE notes SET content = 'other'",
        "UPDATE entities SET namespace = 'c' WHERE id = 'e1'",
        "DELETE FROM notes WHERE id = 'n2'",
        "DELETE FROM entities WHERE deleted_at IS NOT NULL",
        // Edges: a clash on the triple under another id, on the id, a replace that
        // removes two rows (one by id, one by triple), a soft and a hard delete.
        counts_edge_upsert(counts_edge_row("g9", "a", "e1", "e2")),
        counts_edge_upsert(counts_edge_row("g3", "b", "e2", "e1")),
        std::string("INSERT ") + kCountsEdgeInsert + counts_edge_row("g4", "a", "e3", "e1"),
        std::string("INSERT OR REPLACE ") + kCountsEdgeInsert + counts_edge_row("g4", "a", "e2", "e1"),
        "UPDATE graph_edges SET deleted_at = 3 WHERE id = 'g1'",
        "DELETE FROM graph_edges WHERE namespace = 'b'",
        // With recursive triggers the replaced rows fire the delete triggers too.
        "PRAGMA recursive_triggers = ON",
        std::string("INSERT OR REPLACE ") + kCountsNoteInsert + counts_note_row("n5", "b") + "," +
            counts_note_row("n6", "b"),
        std::string("INSERT OR REPLACE ") + kCountsEdgeInsert + counts_edge_row("g5", "a", "e2", "e1"),
        std::string("INSERT OR REPLACE ") + kCountsEntityInsert + counts_entity_row("e1", "a", "4"),
    };
    for (const auto& sql : steps) {
        db.exec(sql);
        ASSERT_EQ(db.rows(kCountsKept), db.rows(kCountsRecounted)) << "after " << sql;
    }
}

TEST(RecordCounts, MigrationCountsExistingRowsAndRunsAgainCleanly) {
    RawDb db;
    ASSERT_TRUE(vantu::schema_detail::run_migrations_through(db, 22));
    db.exec(std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n1", "a") + "," + counts_note_row("n2", "a") +
            "," + counts_note_row("n3", "b", "1"));
    db.exec(std::string("INSERT ") + kCountsEntityInsert + counts_entity_row("e1", "b"));
    db.exec(std::string("INSERT ") + kCountsEdgeInsert + counts_edge_row("g1", "b", "e1", "e1"));
    ASSERT_TRUE(vantu::run_migrations(db));
    const CountRows expected = {{"a", "notes", "2"}, {"b", "edges", "1"}, {"b", "entities", "1"}};
    EXPECT_EQ(db.rows(kCountsKept), expected);

    // A second run of the script (a history row lost, a restore) rebuilds the
    // same counts and the same single set of triggers.
    const auto& last = vantu::MIGRATIONS.back();
    db.exec("BEGIN; " + std::string(last.sql) + " COMMIT;");
    EXPECT_EQ(db.rows(kCountsKept), expected);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'record_counts_%'"),
              "12");
    db.exec(std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n4", "a"));
    EXPECT_EQ(db.scalar("SELECT live FROM record_counts WHERE namespace = 'a' AND record = 'notes'"), "3");
}

// The stores answer whole-namespace counts from the kept counts, which stay
// right when another connection writes; other filters still count rows.
TEST(RecordCounts, StoresReadKeptCountsWrittenByAnyConnection) {
    store_test::TestDb db(store_test::DbKind::File);
    {
        auto writer = db.backend.pool->lock_writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(vantu::run_migrations(writer->connection()));
    }
    auto notes = vantu::SqliteNoteStore::open(db.backend, "a");
    auto entities = vantu::SqliteEntityStore::open(db.backend, "a");
    auto edges = vantu::SqliteGraphStore::open(db.backend, "a");
    ASSERT_TRUE(notes && entities && edges);

    RawDb other(db.backend.pool->config().path->string());
    other.exec(std::string("INSERT ") + kCountsNoteInsert + counts_note_row("n1", "a") + "," +
               counts_note_row("n2", "a") + "," + counts_note_row("n3", "a", "1"));
    other.exec("UPDATE notes SET kind = 'insight' WHERE id = 'n2'");
    other.exec(std::string("INSERT ") + kCountsEntityInsert + counts_entity_row("e1", "a") + "," +
               counts_entity_row("e2", "b"));
    other.exec(std::string("INSERT ") + kCountsEdgeInsert + counts_edge_row("g1", "a", "e1", "e2") + "," +
               counts_edge_row("g2", "a", "e2", "e1", "1"));
    // A kept count that disagrees with the rows shows which one a call read.
    other.exec("UPDATE record_counts SET live = live + 100 WHERE namespace = 'a'");

    EXPECT_EQ((*notes)->count_notes("a", std::nullopt), 102u);
    EXPECT_EQ((*notes)->count_notes("a", "insight"), 1u);
    EXPECT_EQ((*notes)->count_notes("z", std::nullopt), 0u);
    EXPECT_EQ((*entities)->count_entities("a", vantu::EntityFilter{}), 101u);
    EXPECT_EQ((*entities)->count_entities("a", vantu::EntityFilter{.kinds = {"concept"}}), 1u);
    EXPECT_EQ((*edges)->count_edges(vantu::EdgeFilter{}), 101u);
    EXPECT_EQ((*edges)->count_edges(vantu::EdgeFilter{.relations = {vantu::EdgeRelation::DependsOn}}), 1u);
}

// Plans: the case-blind name match, newest-first pages and the id lookups of
// one namespace use the index that fits them, without sorting.
TEST(RecordCounts, LookupsUseTheirIndexes) {
    RawDb db;
    ASSERT_TRUE(vantu::run_migrations(db));
    auto plan = [&](const std::string& sql) {
        std::string out;
        for (const auto& row : db.rows("EXPLAIN QUERY PLAN " + sql)) out += row.back() + "\n";
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT id FROM entities e WHERE e.deleted_at IS NULL AND e.namespace = 'a' AND e.name = 'Ada' COLLATE NOCASE",
         "SEARCH e USING INDEX idx_entities_ns_name_nocase (namespace=? AND name=?)\n"},
        {"SELECT id FROM entities e WHERE e.deleted_at IS NULL AND e.namespace = 'a' AND e.kind = 'person' AND "
         "e.name = 'Ada' COLLATE NOCASE",
         "SEARCH e USING INDEX idx_entities_ns_name_nocase (namespace=? AND name=? AND kind=?)\n"},
        {"SELECT id FROM notes WHERE namespace = 'a' AND deleted_at IS NULL AND kind = 'k' ORDER BY created_at DESC "
         "LIMIT 20",
         "SEARCH notes USING INDEX idx_notes_ns_kind_created (namespace=? AND kind=?)\n"},
        {"SELECT id FROM notes WHERE namespace = 'a' AND deleted_at IS NULL ORDER BY created_at DESC LIMIT 20",
         "SEARCH notes USING INDEX idx_notes_ns_created (namespace=?)\n"},
        {"SELECT id FROM entities WHERE namespace = 'a' AND deleted_at IS NULL AND kind IN ('person') ORDER BY "
         "created_at DESC LIMIT 20",
         "SEARCH entities USING INDEX idx_entities_ns_kind_created (namespace=? AND kind=?)\n"},
        {"SELECT id FROM entities WHERE +namespace = 'a' AND deleted_at IS NULL AND id IN ('x', 'y', 'z')",
         "SEARCH entities USING INDEX sqlite_autoindex_entities_1 (id=?)\n"},
    };
    for (const auto& [sql, expected] : cases) EXPECT_EQ(plan(sql), expected) << sql;
}

}  // namespace
