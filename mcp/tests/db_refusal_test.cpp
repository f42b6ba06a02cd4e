// The server started on database files it must not use: it exits with the
// file's path and the problem on standard error and leaves the file as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vantu/gate/gate.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

// A status of -1 means that no normal exit was seen.
struct RefusalRun {
    int status = -1;
    std::string err;
};

// Binary mode keeps the bytes exact for the before and after comparison. A file that cannot be
// opened reads as an empty string.
std::string refusal_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the tests a folder of their own and the steps to build a store, alter it by SQL and start
// the real server program on it. The process id and test name in the folder's name keep tests
// running in parallel apart.
class DbRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantu-mcp-db-refusal-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // vantu-mcp with `--no-embed --pack kg --db path`, standard input closed at once.
    RefusalRun run_real_server_on(const fs::path& db) const {
        const std::string err_file = (dir_ / "stderr").string();
        // The two variables are removed and HOME points into the test folder, so settings of the
        // user running the tests do not leak in through them. The quotes around the path keep the
        // shell from treating the "?" of a file: URI as a pattern.
        const std::string cmd = "cd " + dir_.string() + " && env -u VANTU_DB -u VANTU_CONFIG HOME=" + dir_.string() +
                                " " VANTU_MCP_REAL_BIN " --no-embed --pack kg --db '" + db.string() +
                                "' </dev/null >/dev/null 2>" + err_file;
        RefusalRun r;
        const int st = std::system(cmd.c_str());
        // std::system returns a wait status, not an exit code, so it has to be decoded first.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = refusal_file_bytes(err_file);
        return r;
    }

    // A database written by the runtime: one note and one entity in "local".
    fs::path written_store() const {
        // The name is the same on every call, so a test that wants a fresh store must remove the
        // previous file first. The runtime is local to this function, and callers count on the
        // database being closed once it returns.
        const fs::path path = dir_ / "store.db";
        vantu::RuntimeConfig config;
        config.default_namespace = "local";
        config.backend = "main";
        config.gate = std::make_shared<vantu::AllowAllGate>();
        config.db_path = path;
        auto rt = vantu::bootstrap_store(config);
        EXPECT_TRUE(rt) << rt.error().to_string();
        if (!rt) return path;
        auto note =
            vantu::create_note(*rt, "local", "note", std::nullopt, "hello there", std::nullopt, std::nullopt, {});
        EXPECT_TRUE(note) << note.error().to_string();
        auto entity = vantu::create_entity(*rt, "local", vantu::NewEntity{"person", "Ada"});
        EXPECT_TRUE(entity) << entity.error().to_string();
        return path;
    }

    // A failed ASSERT here leaves this helper but does not stop the test that called it.
    static void run_sql(const fs::path& path, const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        // SQLite allocates the message, so the caller frees it; passing null does nothing.
        sqlite3_free(err);
        sqlite3_close(db);
    }

    fs::path dir_;
};

TEST_F(DbRefusal, HandChangedDatabasesStopTheServerAndStayUnchanged) {
    struct Case {
        const char* change;
        const char* said;
    };
    // Pairs a change with a fragment of the expected message: a missing table, a renamed column
    // and a migration version the program does not know.
    const Case cases[] = {
        {"DROP TABLE fts_notes_local", "the full-text table fts_notes_local of namespace \"local\" is missing"},
        {"ALTER TABLE entities RENAME COLUMN description TO descr", "table entities has no column description"},
        {"INSERT INTO _schema_migrations VALUES (999, 'future', 1)", "history holds version 999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        const fs::path path = written_store();
        run_sql(path, c.change);
        // A remaining -wal file could hold changes that the main file lacks, and comparing the
        // main file's bytes would then prove little.
        ASSERT_FALSE(fs::exists(path.string() + "-wal"));
        // Read after the SQL change, so the comparison covers just what the server does to the
        // file.
        const std::string before = refusal_file_bytes(path);

        const RefusalRun run = run_real_server_on(path);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("database " + path.string() + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(refusal_file_bytes(path), before);
        // Side files would show that the server had begun to use the database in WAL mode before
        // refusing it.
        EXPECT_FALSE(fs::exists(path.string() + "-wal"));
        EXPECT_FALSE(fs::exists(path.string() + "-shm"));
        fs::remove(path);
    }

    // The untouched store opens: the server gets as far as waiting for its handshake.
    const fs::path good = written_store();
    // Shows that the refusals above come from the changes and not from the store or the command.
    // Standard input is already at its end, so the server stops over the missing initialize
    // request instead of a database error.
    const RefusalRun run = run_real_server_on(good);
    EXPECT_EQ(run.err.find("database " + good.string() + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("initialize request"), std::string::npos) << run.err;
}

TEST_F(DbRefusal, FilesThatCannotBeOpenedAreNamed) {
    const fs::path text_file = dir_ / "notes.txt";
    std::ofstream(text_file) << "not a database, but long enough to be read as one's header";
    // A regular file stands where a directory is needed, so SQLite can neither open nor create the
    // database.
    const fs::path under_a_file = text_file / "store.db";
    // A store in rollback-journal mode, opened read-only: switching it to WAL is a write.
    const fs::path store = written_store();
    run_sql(store, "PRAGMA journal_mode=DELETE");
    // A SQLite URI carried in a path object; the server gets it as text through --db, and mode=ro
    // makes the connection read-only.
    const fs::path read_only = "file:" + store.string() + "?mode=ro";
    struct Case {
        fs::path path;
        const char* said;
    };
    for (const Case& c : {Case{text_file, "file is not a database"}, Case{under_a_file, "unable to open database file"},
                          Case{read_only, "attempt to write a readonly database"}}) {
        SCOPED_TRACE(c.path.string());
        const RefusalRun run = run_real_server_on(c.path);
        EXPECT_EQ(run.status, 1) << run.err;
        // The problem must follow the path directly, which is stricter than the two separate
        // searches in the test above.
        EXPECT_NE(run.err.find("database " + c.path.string() + ": " + c.said), std::string::npos) << run.err;
    }
}

}  // namespace
