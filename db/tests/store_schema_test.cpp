/*
 * Checks the functions that set up the store tables in a SQLite file: which arguments they refuse,
 * what they create on an empty file, and what they leave alone when tables already exist. A test
 * runs them through the pool of its own FileDb and then looks at the result through a separate
 * RawDb connection to the same path, often by comparing listings of sqlite_master taken before and
 * after. Errors are flattened to text and compared whole, so a changed message fails a test as a
 * changed table does.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "schema_fixture.hpp"
#include "test_support.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/db/vector_extension.hpp"

namespace {

using schema_test::RawDb;
using Strings = std::vector<std::string>;
using vantu::StoreBackend;

// A file database with its pool; `raw` is a second connection for looking.
struct FileDb {
    // Members are built from top to bottom and destroyed in reverse, so the path can use the
    // folder, and the backend lets go of its pool before the folder is removed.
    vantu::testing::TempDir dir;
    std::string path = dir.file("store.db").string();
    StoreBackend backend;

    // The acquire time is how long a call may wait for the writer connection; the test with a held
    // writer shortens it to 20 ms.
    explicit FileDb(std::chrono::milliseconds acquire = std::chrono::seconds(5)) {
        vantu::register_vector_extension();  // before the pool opens its connections, as at start-up
        vantu::PoolConfig config;
        config.path = path;
        config.acquire_timeout = acquire;
        config.max_readers = 1;
        auto pool = vantu::Pool::open(config);
        EXPECT_TRUE(pool) << pool.error().to_string();
        // The second value marks the backend as standalone, which goes with a database file of its
        // own.
        backend = {*pool, true};
    }
    // Lists the objects by name, so the order of creation does not matter when two listings are
    // compared. The SQL text is part of a row, so a changed definition shows up as well as an
    // added or dropped object.
    std::vector<Strings> schema() const {
        RawDb raw(path);
        return raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    }
};

// Drops the value of a successful result and gives a fixed word instead, so functions with
// different result types can share one table of expected strings, and a mismatch prints the error
// itself.
template <class T>
std::string error_text(const std::expected<T, vantu::DbError>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

// Every constructor's schema step, with arguments that pass the checks.
std::vector<std::pair<std::string, std::function<std::string(const StoreBackend&)>>> all_constructors() {
    // The labels are also used to leave entries out, so renaming "vec" or "register" changes what
    // the migrated-database test runs. The keys fix the table names checked later: "notes_ns"
    // gives fts_notes_ns, and "m" with dimension 4 gives vec_m.
    return {
        {"notes", [](const StoreBackend& b) { return error_text(vantu::ensure_note_store_schema(b, "ns")); }},
        {"entities", [](const StoreBackend& b) { return error_text(vantu::ensure_entity_store_schema(b, "ns")); }},
        {"events", [](const StoreBackend& b) { return error_text(vantu::ensure_event_store_schema(b, "ns")); }},
        {"graph", [](const StoreBackend& b) { return error_text(vantu::ensure_graph_store_schema(b, "ns")); }},
        {"fts",
         [](const StoreBackend& b) { return error_text(vantu::ensure_fts_store_schema(b, "notes_ns", "trigram")); }},
        {"vec", [](const StoreBackend& b) { return error_text(vantu::ensure_vec_store_schema(b, "m", "ns", 4)); }},
        {"register",
         [](const StoreBackend& b) { return error_text(vantu::register_embedding_model(b.pool, "e", "m", "1", 4)); }},
    };
}

TEST(StoreSchema, ArgumentChecksRefuseBeforeTouchingTheDatabase) {
    FileDb db;
    const auto& b = db.backend;
    struct Case {
        std::string got;
        std::string want;
    };
    // Starts with the quote that closes the refused key: 'a b' is expected as "invalid table_key
    // 'a b" followed by this text.
    const std::string key_rule = "': must be non-empty and contain only alphanumeric/underscore characters";
    // The calls run while this list is being built. Blank covers more than ASCII: the bytes E3 80
    // 80 are the ideographic space U+3000. Where both the table key and the tokenizer are bad ("a
    // b" with "x y"), the key is the one reported.
    std::vector<Case> cases = {
        {error_text(vantu::ensure_note_store_schema(b, "  ")), "invalid data: notes namespace must be non-empty"},
        {error_text(vantu::ensure_entity_store_schema(b, "\t\n")),
         "invalid data: entities namespace must be non-empty"},
        {error_text(vantu::ensure_event_store_schema(b, "")), "invalid data: events namespace must be non-empty"},
        {error_text(vantu::ensure_graph_store_schema(b, "\xE3\x80\x80")),
         "invalid data: graph namespace must be non-empty"},
        {error_text(vantu::ensure_fts_store_schema(b, "notes-local", "trigram")),
         "invalid data: invalid table_key 'notes-local" + key_rule},
        {error_text(vantu::ensure_fts_store_schema(b, "a b", "x y")),
         "invalid data: invalid table_key 'a b" + key_rule},
        {error_text(vantu::ensure_fts_store_schema(b, "", "trigram")), "invalid data: invalid table_key '" + key_rule},
        {error_text(vantu::ensure_fts_store_schema(b, "notes_local", "trigram case_sensitive 0")),
         "invalid data: invalid tokenizer 'trigram case_sensitive 0" + key_rule},
        {error_text(vantu::ensure_vec_store_schema(b, "bge-small", "ns", 4)),
         "invalid data: invalid model_key 'bge-small" + key_rule},
        {error_text(vantu::ensure_vec_store_schema(b, "bge_small", " ", 4)),
         "invalid data: vector store namespace must be non-empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // By now each refused call has run, so an empty listing shows that none of them created a
    // table first.
    EXPECT_TRUE(db.schema().empty());

    // Namespaces are trimmed; event and graph stores are bound to the trimmed text.
    EXPECT_TRUE(vantu::ensure_note_store_schema(b, "  ns  "));
    // An error turns into "?", which then fails the comparison instead of being read as a value.
    EXPECT_EQ(vantu::ensure_event_store_schema(b, " ns\t").value_or("?"), "ns");
    // C2 A0 is the no-break space, trimmed like the plain one. The colon stays: a namespace is not
    // held to the letters, digits and underscores that a table key is.
    EXPECT_EQ(vantu::ensure_graph_store_schema(b, "\xC2\xA0team:a ").value_or("?"), "team:a");
    // This function returns the name of its table, the key with "fts_" in front, and not a
    // namespace.
    EXPECT_EQ(vantu::ensure_fts_store_schema(b, "entities_team_a", "trigram").value_or("?"), "fts_entities_team_a");
}

TEST(StoreSchema, ConstructorsCreateCurrentTablesOnAnEmptyFileAndChangeNothingTheSecondTime) {
    FileDb db;
    for (const auto& [name, open] : all_constructors()) EXPECT_EQ(open(db.backend), "<ok>") << name;
    auto first = db.schema();
    for (const auto& [name, open] : all_constructors()) EXPECT_EQ(open(db.backend), "<ok>") << name;
    // Compares the SQL of the objects too, so a second run that dropped and rebuilt something
    // differently would fail.
    EXPECT_EQ(db.schema(), first);

    RawDb raw(db.path);
    EXPECT_EQ(raw.columns_of("notes"), schema_test::kNoteColumns);
    EXPECT_EQ(raw.columns_of("entities"),
              (Strings{"id", "namespace", "kind", "entity_type", "name", "description", "properties", "tags",
                       "created_at", "updated_at", "deleted_at", "merged_into", "merge_event_id"}));
    EXPECT_EQ(raw.columns_of("graph_edges"), schema_test::kEdgeColumns);
    EXPECT_EQ(raw.columns_of("events"),
              (Strings{"id", "namespace", "verb", "substrate", "actor", "kind", "outcome", "payload",
                       "payload_schema_version", "profile_state_version", "duration_us", "target_id", "session_id",
                       "aggregate_kind", "aggregate_id", "created_at"}));
    EXPECT_EQ(raw.columns_of("event_observations"), schema_test::kObservationColumns);
    EXPECT_EQ(raw.columns_of("fts_notes_ns"),
              (Strings{"subject_id", "kind", "title", "body", "tags", "namespace", "metadata", "updated_at"}));
    EXPECT_EQ(raw.columns_of("_embedding_models").size(), 12u);
    for (const char* index :
         {"idx_notes_created", "idx_entities_kind_entity_type", "idx_entities_merged_into",
          "idx_graph_edges_unique_triple", "idx_graph_edges_target_backend", "idx_events_payload_proposal_id",
          "idx_event_obs_event_role", "idx_embed_models_one_active"})
        EXPECT_TRUE(raw.has_object("index", index)) << index;
    // This name has to be absent, so adding an index under it fails here even if the tables are
    // unchanged.
    EXPECT_FALSE(raw.has_object("index", "idx_events_ns_created"));
    // Dimension and distance metric stand in the CREATE statement of the virtual table, so its
    // stored text is searched; the 4 comes from the "vec" entry of all_constructors.
    auto vec_sql = raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'vec_m'");
    EXPECT_NE(vec_sql.find("embedding float[4] distance_metric=cosine"), std::string::npos) << vec_sql;
}

// Guards against the two ways of building the schema drifting apart: an object that a constructor
// creates but the migrations do not would appear in the second listing.
TEST(StoreSchema, ConstructorsLeaveAMigratedDatabaseAlone) {
    FileDb db;
    // An error counts as 0 and ends the test here, since the comparison below means nothing on a
    // half-migrated file.
    ASSERT_EQ(vantu::migrate_pool(*db.backend.pool).value_or(0), vantu::MIGRATIONS.size());
    auto before = db.schema();
    for (const auto& [name, open] : all_constructors()) {
        if (name == "vec" || name == "register") continue;  // these add tables of their own
        EXPECT_EQ(open(db.backend), "<ok>") << name;
    }
    auto after = db.schema();
    // The full-text step adds a table too. SQLite keeps its data in further tables that share the
    // name as a prefix, so they are removed by prefix; row[1] is the name column of schema().
    std::erase_if(after, [](const Strings& row) { return row[1].starts_with("fts_notes_ns"); });
    EXPECT_EQ(after, before);
}

TEST(StoreSchema, VectorTableKeepsItsFirstDimensionAndRefusesPreTagTables) {
    FileDb db;
    auto first = vantu::ensure_vec_store_schema(db.backend, "bge_small_en_v1_5", " ns ", 384);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->table, "vec_bge_small_en_v1_5");
    EXPECT_EQ(first->namespace_, "ns");
    // Asking for 768 succeeds although the table was made with 384, and the table stays at 384:
    // success here does not tell the caller that the dimension agrees.
    ASSERT_TRUE(vantu::ensure_vec_store_schema(db.backend, "bge_small_en_v1_5", "ns", 768));
    RawDb raw(db.path);
    EXPECT_NE(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'vec_bge_small_en_v1_5'").find("float[384]"),
              std::string::npos);

    FileDb legacy;
    {
        // Builds a table without the field and embedding_model columns, the two that the refusal
        // reports as false. The block destroys this connection before the store is opened.
        RawDb old(legacy.path);
        old.exec(
            "CREATE VIRTUAL TABLE vec_old USING vec0(subject_id TEXT PRIMARY KEY, namespace TEXT, kind TEXT, "
            "embedding float[4])");
    }
    auto before = legacy.schema();
    auto refused = vantu::ensure_vec_store_schema(legacy.backend, "old", "ns", 4);
    EXPECT_EQ(error_text(refused),
              "invalid data: vec0 table 'vec_old' is missing required column(s) (field=false, "
              "embedding_model=false); run `vantuctl db migrate` to apply V17 "
              "(vector_embedding_model_tag_preserving_rebuild) before opening this vector store");
    // A refusal must not repair or replace the old table, as its rows are for the migration to
    // carry over.
    EXPECT_EQ(legacy.schema(), before);
}

TEST(StoreSchema, RegisteringModelsKeepsOneActiveRowPerEngine) {
    FileDb db;
    RawDb raw(db.path);
    // Reads the table afresh at each call. Later checks go by position: 0 id, 5 output_dim, 6
    // status, 7 activated_at, 8 superseded_at, 9 superseded_by, 10 canonical_key. NULLs become the
    // text 'null' so they can be compared as strings.
    auto rows = [&] {
        return raw.rows(
            "SELECT hex(id), engine_name, model_id, key_version, dim, COALESCE(output_dim, 'null'), "
            "status, activated_at, COALESCE(superseded_at, 'null'), CASE WHEN superseded_by IS NULL THEN 'null' ELSE "
            "hex(superseded_by) END, "
            "CAST(canonical_key AS TEXT), created_at FROM _embedding_models ORDER BY created_at, model_id");
    };
    ASSERT_TRUE(
        vantu::register_embedding_model(db.backend.pool, "bge-small-en-v1.5", "BAAI/bge-small-en-v1.5", "v1", 384));
    auto once = rows();
    ASSERT_EQ(once.size(), 1u);
    // Sixteen bytes of id make 32 hex digits.
    EXPECT_EQ(once[0][0].size(), 32u);
    EXPECT_EQ(once[0][0][12], '4');  // version 4 UUID
    EXPECT_EQ(once[0][6], "active");
    EXPECT_EQ(once[0][10], "bge-small-en-v1.5:BAAI/bge-small-en-v1.5:v1:384");
    EXPECT_EQ(once[0][5] + once[0][8] + once[0][9], "nullnullnull");

    ASSERT_TRUE(
        vantu::register_embedding_model(db.backend.pool, "bge-small-en-v1.5", "BAAI/bge-small-en-v1.5", "v1", 384));
    // Registering the same model again changes no column, timestamps included.
    EXPECT_EQ(rows(), once);

    // Another model for the same engine supersedes the active row instead of failing.
    auto other =
        vantu::register_embedding_model(db.backend.pool, "bge-small-en-v1.5", "BAAI/bge-small-en-v1.5", "v2", 512);
    ASSERT_TRUE(other) << other.error().to_string();
    auto two = rows();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0][6], "superseded");
    // The old row points to the id of the row that took its place.
    EXPECT_EQ(two[0][9], two[1][0]);
    EXPECT_NE(two[0][8], "null");
    EXPECT_EQ(two[1][6], "active");

    // Going back reactivates the first row (same id, first activation kept).
    ASSERT_TRUE(
        vantu::register_embedding_model(db.backend.pool, "bge-small-en-v1.5", "BAAI/bge-small-en-v1.5", "v1", 384));
    auto back = rows();
    // Rows are sorted by creation time, so the first model is still at index 0 after it becomes
    // active again.
    EXPECT_EQ(back[0][0], once[0][0]);
    EXPECT_EQ(back[0][6], "active");
    EXPECT_EQ(back[0][7], once[0][7]);
    EXPECT_EQ(back[1][6], "superseded");
    // The link now runs the other way, from the second row to the first.
    EXPECT_EQ(back[1][9], back[0][0]);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM _embedding_models WHERE status = 'active'"), "1");
}

TEST(StoreSchema, EveryConstructorTimesOutWhileTheWriterIsHeld) {
    FileDb db(std::chrono::milliseconds(20));
    // This thread keeps the gate's write turn while another holds the writer, so each call runs
    // into the acquire timeout instead of waiting for the turn without limit. The optional lets
    // the hold end before the test does.
    std::optional<vantu::testing::WriterHeld> held(std::in_place, *db.backend.pool);
    for (const auto& [name, open] : all_constructors())
        EXPECT_EQ(open(db.backend), "invalid data: timed out after 20ms waiting for sqlite writer connection") << name;
    held.reset();
    // Nothing was created, so a constructor that cannot get the writer leaves no part of its
    // schema behind.
    EXPECT_TRUE(db.schema().empty());
}

}  // namespace
