/*
 * Exercises the SQL bridge laid over a connection pool: readers, writers and transactions obtained
 * from an access object, with the error text and operation names they report. The first two tests
 * work on a pool directly, one in memory and one with its sole connections held. The fixture tests
 * then share a file database with two related tables, and reach it through standalone access made
 * from the same pool. Most of them change rows through a writer or transaction and count them
 * through a separate reader, which shows what was really committed.
 */
#include <future>
#include <thread>

#include "test_support.hpp"
#include "test_support.hpp"
#include "vantu/db/bridge.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"

namespace vantu {
namespace {

using namespace std::chrono_literals;

// Builds a statement from SQL text and optional parameters; the third member of the aggregate
// stays empty.
SqlStatement stmt(std::string sql, std::vector<SqlValue> params = {}) {
    return {std::move(sql), std::move(params), {}};
}

// Gives the SQLite error behind a storage error as a pointer. Callers dereference it at once to
// compare codes, so it suits failures that SQLite itself raised, not refusals by the pool.
const SqliteError* sqlite_source(const StorageError& e) { return e.source.get<SqliteError>(); }

TEST(BridgeInMemoryTest, PoolBackedHandlesAndNoTransactions) {
    auto pool = open_default_pool();
    ASSERT_TRUE(pool);
    // With false the handles come from the pool; the same call with true, further down, asks for
    // standalone access.
    auto access = sql_access(*pool, false);
    auto writer = access->writer();
    ASSERT_TRUE(writer);
    // The table made here is visible to the reader below, so both handles must work on one
    // in-memory database.
    ASSERT_TRUE((*writer)->execute_script("CREATE TABLE t(v); INSERT INTO t VALUES ('x');"));
    auto reader = access->reader();
    ASSERT_TRUE(reader);
    auto v = (*reader)->query_scalar(stmt("SELECT v FROM t"));
    // Two levels are checked: the outer value says the query succeeded, the inner one that a row
    // came back.
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, SqlValue::text("x"));

    // Transactions are refused for an in-memory pool even though its plain writer works.
    auto tx = access->begin_tx({});
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().to_string(),
              "pool failure during begin_tx: transactions require file-backed database (not in-memory)");

    // A standalone bridge over a pool without a file refuses connections of its own.
    auto standalone = sql_access(*pool, true);
    auto r = standalone->reader();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "pool failure during reader: in-memory databases do not support standalone readers; use pool-backed");
    // The operation is "writer", not "begin_tx": beginning a standalone transaction fails at the
    // step that obtains its writer.
    EXPECT_EQ(standalone->begin_tx({}).error().operation, "writer");
}

TEST(BridgeInMemoryTest, PoolHandleAcquisitionFailures) {
    testing::TempDir dir;
    PoolConfig config;
    config.path = dir.file("a.db");
    // Keeps the two waits that must time out short. The value also appears in both expected
    // messages.
    config.acquire_timeout = 10ms;
    // With one reader in the pool, holding it is enough to exhaust the pool.
    config.max_readers = 1;
    auto pool = Pool::open(config);
    ASSERT_TRUE(pool);
    auto reader = make_pool_reader(*pool);
    auto writer = make_pool_writer(*pool);
    {
        // Occupies the sole reader until the block ends, so the query below has to wait and give
        // up.
        auto held = (*pool)->acquire_reader();
        auto r = reader->query_all(stmt("SELECT 1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "backend driver error in Sql during pool_reader: sqlite error: Pool exhausted: "
                  "no reader available after 10ms (max_readers=1)");
    }
    // Held in an optional so that the writer can be released by hand, before the end of the scope.
    std::optional<testing::WriterHeld> held(std::in_place, **pool);
    auto w = writer->execute(stmt("CREATE TABLE x(a)"));
    held.reset();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().operation, "pool_writer.execute");
    EXPECT_EQ(w.error().source.to_string(), "invalid data: timed out after 10ms waiting for sqlite writer connection");
}

// A database file with the pool open on it and a standalone bridge.
class StandaloneTest : public ::testing::Test {
protected:
    // Opens a pool on a new file of the folder.
    void open(PoolConfig config = {}) {
        // Replaces whatever path the caller set. The counter gives each call a new file, so a test
        // that opens again after SetUp moves from s1.db to s2.db and starts with empty tables.
        config.path = dir_.file("s" + std::to_string(++files_) + ".db");
        auto pool = Pool::open(config);
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        access_ = sql_access(pool_, true);
        // UNIQUE on v and the reference to parent are the two constraints the tests break on
        // purpose.
        ASSERT_TRUE(run_statements_on_writer(*pool_, {"CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                                                      "CREATE TABLE child(id INTEGER PRIMARY KEY, v UNIQUE,"
                                                      " parent INTEGER REFERENCES parent(id));"}));
    }
    // Runs before each test with the default settings. A test that needs others calls open again,
    // which replaces both the pool and the access object.
    void SetUp() override { open(); }

    // Returns null after recording the failure, since an assertion that returns early cannot be
    // used in a function with a result.
    std::unique_ptr<SqlWriter> writer() {
        auto w = access_->writer();
        EXPECT_TRUE(w);
        return w ? std::move(*w) : nullptr;
    }
    // Counts through a reader taken for this call, so rows of a transaction still open on another
    // connection are not included. COUNT yields a row even for an empty table, so -1 means that
    // the query failed.
    std::int64_t rows() {
        auto r = access_->reader();
        auto n = (*r)->query_scalar(stmt("SELECT COUNT(*) FROM child"));
        return n && *n ? *(*n)->as_integer() : -1;
    }
    std::unique_ptr<SqlTransaction> begin(TxMode mode) {
        auto tx = access_->begin_tx(std::move(mode));
        EXPECT_TRUE(tx) << tx.error().to_string();
        return tx ? std::move(*tx) : nullptr;
    }

    testing::TempDir dir_;
    int files_ = 0;
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<SqlAccess> access_;
};

TEST_F(StandaloneTest, WritersShareThePoolWriterAndReadersAreReadOnly) {
    auto a = writer();
    auto b = writer();
    auto n = a->execute(stmt("INSERT INTO child(v) VALUES (1)"));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    // Both writers borrow the one writer connection, so the change count is shared.
    auto changes = b->query_scalar(stmt("SELECT changes()"));
    EXPECT_EQ(**changes, SqlValue::integer(1));
    EXPECT_EQ(rows(), 1);

    auto reader = access_->reader();
    ASSERT_TRUE(reader);
    // A reader accepts the text of an INSERT, and SQLite refuses it when it runs because the
    // connection is read-only.
    auto w = (*reader)->query_all(stmt("INSERT INTO child(v) VALUES (2)"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().operation, "pool_reader.query_all");
    EXPECT_EQ(sqlite_source(w.error())->code, SQLITE_READONLY);
}

TEST_F(StandaloneTest, ForeignKeysAreEnforced) {
    auto w = writer();
    // Parent 42 does not exist yet. SQLite normally checks references only on connections that
    // have switched the check on, so this failure shows that the writer was set up that way.
    auto r = w->execute(stmt("INSERT INTO child(v, parent) VALUES (1, 42)"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "backend driver error in Sql during pool_writer.execute: FOREIGN KEY constraint failed");
    // The handle stays usable after a failed statement.
    EXPECT_TRUE(w->execute(stmt("INSERT INTO parent(id) VALUES (42)")));
    EXPECT_TRUE(w->execute(stmt("INSERT INTO child(v, parent) VALUES (1, 42)")));
}

TEST_F(StandaloneTest, WriterBatchAndTransactionBatch) {
    auto w = writer();
    // The third statement repeats the value 1 and breaks UNIQUE. A writer's batch is atomic, so
    // the first two inserts are undone as well and the count is 0.
    auto bad = w->execute_batch({stmt("INSERT INTO child(v) VALUES (1)"), stmt("INSERT INTO child(v) VALUES (2)"),
                                 stmt("INSERT INTO child(v) VALUES (1)")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().operation, "pool_writer.execute_batch");
    EXPECT_EQ(rows(), 0);

    auto tx = begin({});
    // Inside a transaction the batch stops at the second statement but the first insert stays.
    // Committing therefore leaves one row; had the third statement run, there would be two.
    auto in_tx = tx->execute_batch({stmt("INSERT INTO child(v) VALUES (1)"), stmt("INSERT INTO child(v) VALUES (1)"),
                                    stmt("INSERT INTO child(v) VALUES (3)")});
    ASSERT_FALSE(in_tx);
    EXPECT_EQ(in_tx.error().operation, "tx.execute_batch");
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(rows(), 1);
}

TEST_F(StandaloneTest, TransactionEndings) {
    {
        // Neither committed nor rolled back: leaving the block destroys the handle, which must
        // undo the insert.
        auto dropped = begin({});
        ASSERT_TRUE(dropped->execute(stmt("INSERT INTO child(v) VALUES (1)")));
    }
    EXPECT_EQ(rows(), 0);

    auto rolled = begin({});
    ASSERT_TRUE(rolled->execute(stmt("INSERT INTO child(v) VALUES (1)")));
    ASSERT_TRUE(rolled->rollback());
    EXPECT_EQ(rows(), 0);

    // A constraint failure leaves the transaction open; commit keeps the rest.
    auto kept = begin({});
    ASSERT_TRUE(kept->execute(stmt("INSERT INTO child(v) VALUES (1)")));
    // Breaks UNIQUE. Only this statement is undone, so the commit below keeps the values 1 and 2.
    EXPECT_FALSE(kept->execute(stmt("INSERT INTO child(v) VALUES (1)")));
    ASSERT_TRUE(kept->execute_script("INSERT INTO child(v) VALUES (2);"));
    ASSERT_TRUE(kept->commit());
    EXPECT_EQ(rows(), 2);

    // The handle is consumed.
    auto again = kept->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "sql transaction failure during commit: connection already consumed");
    // A commit uses up the connection, so a later rollback or query on the same handle reports an
    // error instead of running.
    EXPECT_EQ(kept->rollback().error().operation, "rollback");
    auto q = kept->query_row(stmt("SELECT 1"));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().to_string(), "pool failure during tx.query_row: connection already consumed");
}

// Which locks each begin mode takes, seen from other connections. Without
// WAL an exclusive transaction also keeps readers out.
TEST_F(StandaloneTest, BeginModes) {
    PoolConfig config;
    // Blocked statements give up after this time, which keeps the cases that expect a refusal
    // quick.
    config.busy_timeout = 10ms;
    config.wal = false;
    open(config);
    ASSERT_TRUE(run_statements_on_writer(*pool_, {"INSERT INTO child(v) VALUES (0)"}));
    pool_.reset();  // only standalone connections from here on

    // The first two flags tell whether another connection can write and read while the transaction
    // is open, the last whether the transaction itself can write.
    const struct {
        const char* name;
        TxMode mode;
        bool others_write;
        bool others_read;
        bool writes;
    } cases[] = {
        {"immediate", {std::nullopt, false, 0}, false, true, true},
        {"deferred, read only", {std::nullopt, true, 1}, true, true, false},
        {"exclusive", {std::nullopt, false, kTxLockExclusive}, false, false, true},
        {"exclusive, read only", {std::nullopt, true, kTxLockExclusive}, false, false, false},
    };
    for (const auto& c : cases) {
        // Opened first: setting up a connection reads the file too.
        auto other = writer();
        auto reader = access_->reader();
        ASSERT_TRUE(reader);
        auto tx = begin(c.mode);
        ASSERT_TRUE(tx) << c.name;
        // If this insert succeeds, the row is deleted on the next line, because v is UNIQUE and a
        // later case inserts 100 again.
        EXPECT_EQ(other->execute(stmt("INSERT INTO child(v) VALUES (100)")).has_value(), c.others_write) << c.name;
        (void)other->execute(stmt("DELETE FROM child WHERE v = 100"));
        EXPECT_EQ((*reader)->query_row(stmt("SELECT * FROM child")).has_value(), c.others_read) << c.name;

        // Must come after the other connection's attempts. A deferred transaction takes no lock
        // until its first statement; once it has read, its shared lock would block the other
        // writer and spoil that case.
        EXPECT_TRUE(tx->query_row(stmt("SELECT * FROM child"))) << c.name;
        auto w = tx->execute(stmt("INSERT INTO child(v) VALUES (200)"));
        EXPECT_EQ(w.has_value(), c.writes) << c.name;
        // A read-only transaction is refused as read-only even when it holds the exclusive lock.
        if (!w) {
            EXPECT_EQ(sqlite_source(w.error())->code, SQLITE_READONLY) << c.name;
        }
        // Releases the locks and removes the value 200 before the next case uses the same file.
        ASSERT_TRUE(tx->rollback()) << c.name;
    }
}

TEST_F(StandaloneTest, BusyBeginFails) {
    PoolConfig config;
    config.busy_timeout = 10ms;
    open(config);
    // The default mode takes the write lock at the start, so the second transaction fails while
    // beginning and not at its first write.
    auto first = begin({});
    auto second = access_->begin_tx({});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().operation, "begin_tx");
    EXPECT_EQ(sqlite_source(second.error())->code, SQLITE_BUSY);
    // The pool's writer waits for the same file lock.
    auto batch = make_pool_writer(pool_)->execute_batch({stmt("INSERT INTO child(v) VALUES (1)")});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().operation, "pool_writer.execute_batch");
}

TEST_F(StandaloneTest, OpenFailureNamesTheOpener) {
    PoolConfig config;
    config.path = dir_.file("gone.db");
    // Leaves the pool without a reader to lend, which forces the bridge to open one itself.
    config.max_readers = 0;
    auto pool = Pool::open(config);
    ASSERT_TRUE(pool);
    std::filesystem::remove(dir_.file("gone.db"));
    // Removing a file that does not exist is no error here, so it does not matter whether the side
    // files are present.
    std::filesystem::remove(dir_.file("gone.db-wal"));
    std::filesystem::remove(dir_.file("gone.db-shm"));
    auto access = sql_access(*pool, true);
    // A file pool without readers opens a reader of its own, never creating the file.
    auto r = access->reader();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation, "open_reader");
    EXPECT_EQ(r.error().kind, StorageError::Kind::Driver);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("gone.db")));
}

}  // namespace
}  // namespace vantu
