/*
 * Runs check_database_file against database files in a per-test temporary folder and looks at its
 * verdict, its message and what it leaves on disk. The fixture's store_file builds a migrated,
 * populated database through a RawDb; a test then damages it with SQL, or makes a file from
 * nothing, and calls the check. Each connection that builds or changes a file is closed before the
 * check, so that the file is complete in itself and can be compared byte for byte. The last test
 * needs no file and looks only at how a path is put into an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "migration_compute.hpp"
#include "schema_fixture.hpp"
#include "store_schema.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/schema_check.hpp"
#include "vantu/db/vector_extension.hpp"

namespace {

namespace fs = std::filesystem;
using schema_test::RawDb;

// Binary mode keeps the bytes unaltered on every platform. A file that cannot be opened gives an
// empty string, not a failure.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// In WAL mode SQLite keeps -wal and -shm beside the file while it is open; -journal belongs to the
// rollback modes. One of them left behind shows that a connection touched the database.
bool side_files_exist(const fs::path& path) {
    return fs::exists(path.string() + "-wal") || fs::exists(path.string() + "-shm") ||
           fs::exists(path.string() + "-journal");
}

class SchemaCheck : public ::testing::Test {
protected:
    void SetUp() override {
        vantu::register_vector_extension();
        // The process id and the test name keep tests that run at the same time in separate
        // folders. The name can come up again in a later run, so leftovers are removed before the
        // folder is made.
        dir_ = fs::temp_directory_path() / ("vantu-schema-check-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A database as the server leaves it: migrated, in WAL mode, with a note
    // and an entity in namespace "local", their text tables and a vector table.
    fs::path store_file(std::uint32_t version = vantu::MIGRATIONS.back().version) {
        // The name is fixed, so a second call in one test would reopen the first file. Callers
        // remove store.db before they call again.
        fs::path path = dir_ / "store.db";
        // Closed when the function returns. Closing the last connection to a WAL database copies
        // the log into the main file and deletes the side files, so the caller gets one complete
        // file.
        RawDb db(path.string());
        // WAL mode is recorded in the file itself, so later connections use it without asking.
        db.exec("PRAGMA journal_mode=WAL");
        // Stops at `version`: store_file(15) leaves a database that has not seen the migrations
        // after 15.
        auto migrated = vantu::schema_detail::run_migrations_through(db, version);
        EXPECT_TRUE(migrated) << migrated.error().to_string();
        using vantu::schema_detail::fts_table_statement;
        db.exec(fts_table_statement("notes_local", "trigram"));
        db.exec(fts_table_statement("entities_local", "trigram"));
        db.exec(vantu::schema_detail::vec_table_statement("all_minilm_l6_v2", 4));
        db.exec(
            "INSERT INTO notes (id, namespace, kind, content, created_at, updated_at) "
            "VALUES ('n1', 'local', 'note', 'hello', 1, 1)");
        db.exec(
            "INSERT INTO entities (id, namespace, kind, name, created_at, updated_at) "
            "VALUES ('e1', 'local', 'person', 'Ada', 1, 1)");
        return path;
    }

    fs::path dir_;
};

TEST_F(SchemaCheck, HandChangedDatabasesAreRefusedAndLeftByteForByte) {
    enum class Start { Store, Blank, Text };
    struct Case {
        const char* name;
        Start start;         // the good store file, a new SQLite file, or a file of text
        const char* change;  // SQL run on it, or the text written
        // Each part must occur somewhere in the error text, in any order.
        std::vector<std::string> said;
    };
    // In "history with holes" the DELETE spares version 5 and those from 22 up, so the gaps are 1
    // to 4 and 6 to 21, and the message must join each run into a range. A single gap, such as 7,
    // is named alone.
    const Case cases[] = {
        {"dropped text table",
         Start::Store,
         "DROP TABLE fts_notes_local",
         {"full-text table fts_notes_local of namespace \"local\" is missing"}},
        {"dropped entity text table", Start::Store, "DROP TABLE fts_entities_local", {"fts_entities_local"}},
        {"dropped column",
         Start::Store,
         "ALTER TABLE entities DROP COLUMN description",
         {"table entities has no column description"}},
        {"renamed column",
         Start::Store,
         "ALTER TABLE entities RENAME COLUMN description TO descr",
         {"table entities has no column description", "columns that no migration creates: descr"}},
        {"dropped migrated table",
         Start::Store,
         "DROP TABLE knowledge_sections",
         {"table knowledge_sections is missing"}},
        {"newer migration",
         Start::Store,
         "INSERT INTO _schema_migrations VALUES (999, 'from_the_future', 1)",
         {"history holds version 999, which this program does not know"}},
        {"emptied history",
         Start::Store,
         "DELETE FROM _schema_migrations",
         {"migration history (_schema_migrations) is empty, yet it holds tables"}},
        {"history with holes",
         Start::Store,
         "DELETE FROM _schema_migrations WHERE version < 22 AND version <> 5",
         {"history is incomplete: it records version 23 but not versions 1 to 4, 6 to 21"}},
        {"history missing one version",
         Start::Store,
         "DELETE FROM _schema_migrations WHERE version = 7",
         {"it records version 23 but not version 7"}},
        {"another program's file",
         Start::Blank,
         "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO customers VALUES (1, 'Ada')",
         {"holds tables (customers) but no _schema_migrations table"}},
        {"another program's history table",
         Start::Blank,
         "CREATE TABLE _schema_migrations (id TEXT, checksum TEXT); CREATE TABLE users (id TEXT)",
         {"_schema_migrations table is not this program's"}},
        {"not a database",
         Start::Text,
         "this is a text file, not a database, long enough to have a header.",
         {"file is not a database"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Used by the Blank and Text cases; a Store case replaces it with the path of store.db.
        fs::path path = dir_ / "other.db";
        if (c.start == Start::Text) {
            std::ofstream(path, std::ios::binary) << c.change;
        } else {
            if (c.start == Start::Store) path = store_file();
            // The temporary connection closes at the end of this statement, which moves the change
            // out of the log and into the main file before its bytes are read.
            RawDb(path.string()).exec(c.change);
        }
        // Precondition for the comparison below: nothing is waiting in a log, and a side file
        // found afterwards must come from the check.
        ASSERT_FALSE(side_files_exist(path));
        const std::string before = file_bytes(path);

        auto checked = vantu::check_database_file(path, std::chrono::seconds(5));
        ASSERT_FALSE(checked);
        const std::string text = checked.error().to_string();
        EXPECT_NE(text.find("database " + path.string() + ": "), std::string::npos) << text;
        for (const std::string& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << text;

        // A refused file must stay as it was, with not even a header byte or a journal mode
        // changed.
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_FALSE(side_files_exist(path));
        // The next Store case builds store.db under the same name and must start from no file.
        fs::remove(path);
    }
}

TEST_F(SchemaCheck, NewEmptyCurrentAndOlderDatabasesPass) {
    EXPECT_TRUE(vantu::check_database_file(dir_ / "absent.db", std::chrono::seconds(5)));
    // SQLite treats a file of zero bytes as an empty database, so this is a new database and not a
    // damaged one.
    std::ofstream(dir_ / "empty.db").close();
    EXPECT_TRUE(vantu::check_database_file(dir_ / "empty.db", std::chrono::seconds(5)));
    // A first start that stopped after creating the history table alone.
    RawDb((dir_ / "history_only.db").string())
        .exec("CREATE TABLE _schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER)");
    EXPECT_TRUE(vantu::check_database_file(dir_ / "history_only.db", std::chrono::seconds(5)));

    auto current = vantu::check_database_file(store_file(), std::chrono::seconds(5));
    EXPECT_TRUE(current) << current.error().to_string();
    // Without this, store_file(15) would open the database that is already fully migrated.
    fs::remove(dir_ / "store.db");

    // An older version is checked against what its own migrations built, then migrates as before.
    fs::path older = store_file(15);
    auto checked = vantu::check_database_file(older, std::chrono::seconds(5));
    EXPECT_TRUE(checked) << checked.error().to_string();
    RawDb db(older.string());
    // Having passed the check, the version 15 database must still migrate up to the last version.
    auto migrated = vantu::run_migrations(db);
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    EXPECT_EQ(*migrated, vantu::MIGRATIONS.back().version);
}

TEST_F(SchemaCheck, OlderDatabaseMissingWhatItsOwnMigrationsBuiltIsRefused) {
    fs::path older = store_file(15);
    // The table comes from a migration no later than 15, so its absence is an error even for this
    // older database. The message names that limit.
    RawDb(older.string()).exec("DROP TABLE proposals_open");
    auto checked = vantu::check_database_file(older, std::chrono::seconds(5));
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find("table proposals_open is missing (the migrations up to version 15"),
              std::string::npos)
        << checked.error().to_string();
}

TEST(SchemaCheckNaming, PutsThePathInFrontOfEveryKind) {
    const fs::path path = "/x/y.db";
    // The path goes after the prefix of the error's kind and before its own message, so the text
    // still begins with "sqlite error:" or "migration v3 failed:".
    auto sqlite = vantu::naming_database(
        vantu::DbError::from_sqlite(vantu::SqliteError::from_code(14, "unable to open database file")), path);
    EXPECT_EQ(sqlite.to_string(), "sqlite error: database /x/y.db: unable to open database file");
    // Only the message changes; callers can still branch on the code.
    EXPECT_EQ(sqlite.sqlite.extended_code, 14);
    EXPECT_EQ(vantu::naming_database(vantu::DbError::migration(3, "boom"), path).to_string(),
              "migration v3 failed: database /x/y.db: boom");
}

}  // namespace
