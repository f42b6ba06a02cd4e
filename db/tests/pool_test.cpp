/*
 * Exercises the SQLite connection pool through real databases: how connections are configured, how
 * they are lent out, and how long a caller waits for one or for the file's lock. Two kinds of
 * waiting are kept apart. Inside a process, callers queue for the pool's writer or for a free
 * reader; between connections to the same file, SQLite's own lock decides, bounded by the busy
 * timeout. Guards return their connection when they leave scope, so the inner blocks in the tests
 * mark where a connection goes back. Timing checks leave slack around the configured durations,
 * since sleeps and thread starts are not exact.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/write_scope.hpp"

namespace vantu {
namespace {

using namespace std::chrono_literals;

// A failed open is recorded as a test failure but does not end the test. The caller gets null, so
// it has to check the pointer before using it.
std::shared_ptr<Pool> open_pool(PoolConfig config) {
    auto pool = Pool::open(std::move(config));
    if (!pool) ADD_FAILURE() << pool.error().to_string();
    return pool ? *pool : nullptr;
}

// A pool with one reader on a new file, and a connection of its own to the
// same file, as another process has.
struct PoolBesideOtherConnection {
    explicit PoolBesideOtherConnection(std::chrono::nanoseconds busy_timeout)
        : pool(open_pool({.path = dir.file("p.db"), .busy_timeout = busy_timeout, .max_readers = 1})) {
        // This connection is given no busy timeout, so its own statements do not wait for a lock.
        // Only the pool's side waits in the tests that use it.
        EXPECT_EQ(sqlite3_open(dir.file("p.db").c_str(), &other), SQLITE_OK);
    }
    ~PoolBesideOtherConnection() { sqlite3_close(other); }
    PoolBesideOtherConnection(const PoolBesideOtherConnection&) = delete;
    PoolBesideOtherConnection& operator=(const PoolBesideOtherConnection&) = delete;

    // The order of the members matters. The pool's initializer asks dir for a path, so dir must be
    // declared, and thereby constructed, first. On the way out the destructor body closes other,
    // then the pool goes, and the directory goes last.
    testing::TempDir dir;
    std::shared_ptr<Pool> pool;
    sqlite3* other = nullptr;
};

SqlValue pragma_value(sqlite3* db, const std::string& name) {
    auto row = sql_query_row(db, {"PRAGMA " + name, {}, {}});
    EXPECT_TRUE(row && *row) << name;
    return row && *row ? (**row)[0] : SqlValue::null();
}

TEST(PoolTest, WriterAndReaderProfiles) {
    testing::TempDir dir;
    auto pool = open_pool({.path = dir.file("p.db"), .max_readers = 2});
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->reader_count(), 2u);

    const struct {
        const char* pragma;
        SqlValue writer;
        SqlValue reader;
    } cases[] = {
        {"journal_mode", SqlValue::text("wal"), SqlValue::text("wal")},
        {"synchronous", SqlValue::integer(1), SqlValue::integer(2)},  // readers keep the default FULL
        {"foreign_keys", SqlValue::integer(1), SqlValue::integer(1)},
        {"cache_size", SqlValue::integer(-65536), SqlValue::integer(-65536)},
        {"mmap_size", SqlValue::integer(0), SqlValue::integer(0)},
        {"temp_store", SqlValue::integer(2), SqlValue::integer(2)},
        {"wal_autocheckpoint", SqlValue::integer(4000), SqlValue::integer(1000)},
        {"journal_size_limit", SqlValue::integer(67108864), SqlValue::integer(-1)},
    };
    {
        auto writer = pool->lock_writer();
        ASSERT_TRUE(writer);
        sqlite3* db = writer->connection();
        for (const auto& c : cases) EXPECT_EQ(pragma_value(db, c.pragma), c.writer) << c.pragma;
        // A new limit of -1 leaves the limit as it is and returns the current value.
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
        EXPECT_EQ(sqlite3_db_readonly(db, "main"), 0);
    }
    auto reader = pool->acquire_reader();
    ASSERT_TRUE(reader);
    sqlite3* db = reader->connection();
    for (const auto& c : cases) EXPECT_EQ(pragma_value(db, c.pragma), c.reader) << c.pragma;
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
    // The result is 1 for a read-only database, 0 for a writable one and -1 for an unknown name,
    // so comparing with 1 also rules out a misspelt name.
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
}

// Another process's write lock is waited on for the busy timeout: a lock
// freed within it is taken, one held longer makes the write fail as busy.
TEST(PoolTest, WritesWaitForAnotherConnectionsLockUpToTheBusyTimeout) {
    // The timeout has to lie well above the 100ms for which the first lock is held, so that the
    // first write succeeds and the second, whose lock is not freed, fails.
    PoolBesideOtherConnection file(400ms);
    ASSERT_TRUE(file.pool);
    Pool* pool = file.pool.get();
    sqlite3* other = file.other;
    auto begin = [](sqlite3* db) { return sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); };
    auto end = [](sqlite3* db) { return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); };

    ASSERT_EQ(begin(other), SQLITE_OK);
    // The launch policy is needed: a deferred task would not run until get() below, and the lock
    // would then still be held when the writer's wait ran out.
    auto released = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        return end(other);
    });
    {
        // Taking the pool's writer succeeds although the file is locked. It is BEGIN IMMEDIATE
        // that asks for the file's write lock and waits in SQLite.
        auto writer = pool->lock_writer();
        ASSERT_TRUE(writer);
        EXPECT_EQ(begin(writer->connection()), SQLITE_OK) << sqlite3_errmsg(writer->connection());
        EXPECT_EQ(end(writer->connection()), SQLITE_OK);
    }
    EXPECT_EQ(released.get(), SQLITE_OK);

    ASSERT_EQ(begin(other), SQLITE_OK);
    {
        auto writer = pool->lock_writer();
        ASSERT_TRUE(writer);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(begin(writer->connection()), SQLITE_BUSY);
        // The bound is 10ms below the timeout, which tolerates a wait that ends slightly early but
        // not a write that fails at once.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 390ms);
    }
    EXPECT_EQ(end(other), SQLITE_OK);
}

// The writer's wait for another connection's lock: cut to a thread's
// BusyWaitLimit; after the exit began, none for a thread under GiveUpAtExit
// (and no write turn either), and for every other thread at most until one
// busy timeout after the exit began.
TEST(PoolTest, WaitsForAnotherConnectionsLockEndEarlierWhenAskedOrAtExit) {
    PoolBesideOtherConnection file(3s);
    ASSERT_TRUE(file.pool);
    Pool* pool = file.pool.get();
    sqlite3* other = file.other;
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // How long a write waited before it failed as busy.
    auto busy_write = [&] {
        auto writer = pool->lock_writer();
        EXPECT_TRUE(writer);
        // EXPECT_TRUE does not leave the lambda, so this check keeps a failed lock from being
        // dereferenced. It returns 0.0 and not 0 because both returns must have the same type,
        // double.
        if (!writer) return 0.0;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(sqlite3_exec(writer->connection(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };

    {
        // The limit lasts as long as this object. Once the block ends, the same thread waits the
        // full 3s again, which the check after the block measures.
        BusyWaitLimit brief(200ms);
        const double waited = busy_write();
        EXPECT_GE(waited, 0.19);
        EXPECT_LT(waited, 2.0);
    }
    EXPECT_GE(busy_write(), 2.9);  // the whole busy timeout again

    pool->begin_exit();
    // With the exit begun at 0s, the deadline falls at 3s. The first write starts at about 1s and
    // may wait the remaining 2s, which is under 2.5s but would be 3s without the deadline. The
    // second starts at about 3s and has no time left.
    std::this_thread::sleep_for(1s);
    const double waited = busy_write();
    EXPECT_LT(waited, 2.5) << "waited past the exit's deadline";
    EXPECT_LT(busy_write(), 0.5) << "the deadline has passed";
    // Giving up applies to the thread that holds the object, so it gets a thread of its own and
    // the main thread keeps its normal waits. ASSERT_FALSE in here leaves only the lambda.
    std::thread([&] {
        GiveUpAtExit give_up;
        auto writer = pool->lock_writer();
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().to_string().find(kExitGaveUpWait) != std::string::npos, true)
            << writer.error().to_string();
    }).join();

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Separate readers exist only for a file in WAL mode with a nonzero max_readers. In the other
// cases the count is 0 and acquire_reader lends the writer connection, which is why that
// connection reports itself as writable.
TEST(PoolTest, ReaderCounts) {
    testing::TempDir dir;
    const struct {
        const char* name;
        bool file;
        bool wal;
        std::size_t max_readers;
        std::size_t expected;
    } cases[] = {
        {"memory", false, true, 4, 0},
        {"file without wal", true, false, 4, 0},
        {"no readers asked", true, true, 0, 0},
        {"three", true, true, 3, 3},
        {"above eight is not clamped", true, true, 10, 10},
    };
    for (const auto& c : cases) {
        PoolConfig config{.path = std::nullopt, .max_readers = c.max_readers, .wal = c.wal};
        // Each case gets a file of its own, because WAL mode is stored in the database file and
        // would carry over to a later case that opened the same one.
        if (c.file) config.path = dir.file(std::string(c.name) + ".db");
        auto pool = open_pool(config);
        ASSERT_TRUE(pool) << c.name;
        EXPECT_EQ(pool->reader_count(), c.expected) << c.name;
        if (c.expected == 0) {
            // Reads use the writer connection.
            auto reader = pool->acquire_reader();
            ASSERT_TRUE(reader);
            EXPECT_EQ(sqlite3_db_readonly(reader->connection(), "main"), 0) << c.name;
        }
    }
    auto n = default_max_readers();
    // The range from 1 to 8 belongs to the default alone; the case above that asks for 10 readers
    // gets 10.
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 8u);
}

// With wal off, a new file stays in SQLite's default rollback journal mode, and the writer keeps
// the default checkpoint interval of 1000 pages instead of the 4000 it has in the WAL profile.
TEST(PoolTest, FileWithoutWalKeepsItsJournalMode) {
    testing::TempDir dir;
    auto pool = open_pool({.path = dir.file("d.db"), .wal = false});
    ASSERT_TRUE(pool);
    auto writer = pool->lock_writer();
    ASSERT_TRUE(writer);
    EXPECT_EQ(pragma_value(writer->connection(), "journal_mode"), SqlValue::text("delete"));
    EXPECT_EQ(pragma_value(writer->connection(), "wal_autocheckpoint"), SqlValue::integer(1000));
}

TEST(PoolTest, ReaderExhaustion) {
    testing::TempDir dir;
    // Both timeouts end in the same busy error, but the message prints a zero duration as 0ns, not
    // 0ms.
    for (auto timeout : {20ms, 0ms}) {
        auto pool = open_pool({.path = dir.file("x.db"), .acquire_timeout = timeout, .max_readers = 2});
        ASSERT_TRUE(pool);
        auto a = pool->acquire_reader();
        auto b = pool->acquire_reader();
        ASSERT_TRUE(a && b);
        auto c = pool->acquire_reader();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, DbError::Kind::Sqlite);
        EXPECT_EQ(c.error().sqlite.code, SQLITE_BUSY);
        EXPECT_EQ(c.error().to_string(), "sqlite error: Pool exhausted: no reader available after " +
                                             std::string(timeout == 0ms ? "0ns" : "20ms") + " (max_readers=2)");
        // A returned reader is handed out again.
        a->release();
        // The guard b still holds the other reader, so this can succeed only with the one just
        // released. The temporary guard gives it back at the end of the statement.
        EXPECT_TRUE(pool->acquire_reader());
    }
}

using testing::WriterHeld;

// Unlike running out of readers, which is reported as a busy SQLite error, a timed-out wait for
// the writer is reported as invalid data. Running statements needs the same writer, so it fails
// too while the holder is alive.
TEST(PoolTest, WriterLockTimesOut) {
    auto pool = open_pool({.path = std::nullopt, .acquire_timeout = 20ms});
    ASSERT_TRUE(pool);
    {
        WriterHeld holder(*pool);
        auto w = pool->lock_writer();
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, DbError::Kind::InvalidData);
        EXPECT_EQ(w.error().to_string(), "invalid data: timed out after 20ms waiting for sqlite writer connection");
        EXPECT_FALSE(run_statements_on_writer(*pool, {"SELECT 1"}));
    }
    EXPECT_TRUE(pool->lock_writer());
}

// A thread that holds no turn (work of the server's own outside a request)
// waits for the write turn held by another thread's writes, however long
// they last, rather than failing after the acquire timeout; so do the
// writes of a thread that holds only a read turn of a file's gate.
TEST(PoolTest, WritesOutsideATurnWaitTheirTurnWithoutLimit) {
    testing::TempDir dir;
    for (bool holds_read_turn : {false, true}) {
        auto pool = open_pool({.path = dir.file("t.db"), .acquire_timeout = 20ms, .max_readers = 2});
        ASSERT_TRUE(pool);
        std::promise<void> held;
        std::thread late([&] {
            auto guard = pool->lock_writer();
            // Signalled only after the writer is taken; otherwise the main thread could get it
            // first and measure no wait.
            held.set_value();
            std::this_thread::sleep_for(200ms);
        });
        held.get_future().wait();
        // Declared before the writer guard below, so the read turn is given up after the writer
        // when the loop body ends.
        std::optional<OperationGate::Turn> read;
        if (holds_read_turn) read.emplace(pool->gate().take(OperationGate::Access::Read));
        const auto started = std::chrono::steady_clock::now();
        auto w = pool->lock_writer();
        EXPECT_TRUE(w) << (w ? std::string() : w.error().to_string());
        // The other thread sleeps 200ms, and part of that may pass before the clock starts, hence
        // 150ms. That is still far above the 20ms acquire timeout, so a wait bounded by it would
        // show up as a failure.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
        late.join();
    }
}

// An in-memory pool has no separate readers, so a read has to wait for the writer connection
// itself. The holder lets go after 30ms, thirty times the acquire timeout, and the read must still
// succeed.
TEST(PoolTest, InMemoryReadsWaitForTheWriterWithoutLimit) {
    auto pool = open_pool({.path = std::nullopt, .acquire_timeout = 1ms});
    ASSERT_TRUE(pool);
    WriterHeld holder(*pool);
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        holder.let_go();
    });
    auto reader = pool->acquire_reader();  // waits past acquire_timeout
    EXPECT_TRUE(reader);
    releaser.join();
}

TEST(PoolTest, ReaderLeftInTransactionIsRolledBackOnRelease) {
    testing::TempDir dir;
    // With a single reader the second acquire must return the same connection, so its state shows
    // what the release did to it.
    auto pool = open_pool({.path = dir.file("r.db"), .max_readers = 1});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(run_statements_on_writer(*pool, {"CREATE TABLE t(x); INSERT INTO t VALUES (1);"}));
    {
        auto reader = pool->acquire_reader();
        ASSERT_TRUE(reader);
        ASSERT_TRUE(sql_exec(reader->connection(), "BEGIN; SELECT * FROM t;"));
        // Zero means that a transaction is open. Left open, it would keep the next borrower on an
        // old snapshot of the database.
        EXPECT_EQ(sqlite3_get_autocommit(reader->connection()), 0);
    }
    auto again = pool->acquire_reader();
    ASSERT_TRUE(again);
    EXPECT_NE(sqlite3_get_autocommit(again->connection()), 0);
}

// The strings run in order and the first failure ends the run without undoing what came before:
// table a stays, while b, listed after the failing insert, is not created.
TEST(PoolTest, RunStatementsStopsAtTheFirstFailure) {
    auto pool = open_pool({});
    ASSERT_TRUE(pool);
    auto r = run_statements_on_writer(
        *pool, {"CREATE TABLE a(x); INSERT INTO a VALUES (1);", "INSERT INTO nope VALUES (1)", "CREATE TABLE b(x)"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(r.error().to_string(), "sqlite error: no such table: nope");
    auto writer = pool->lock_writer();
    auto tables = sql_query_all(writer->connection(), {"SELECT name FROM sqlite_master ORDER BY name", {}, {}});
    ASSERT_TRUE(tables);
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ((*tables)[0][0], SqlValue::text("a"));
}

TEST(PoolTest, OpenFailures) {
    testing::TempDir dir;
    // A directory is no database file.
    auto p = Pool::open({.path = dir.path()});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, DbError::Kind::Sqlite);
    // The explicit length keeps the zero byte in the path. Without it the string would end at "a",
    // which is a valid file name.
    auto nul = Pool::open({.path = std::string("a\0b", 3)});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, DbError::Kind::Sqlite);
}

}  // namespace
}  // namespace vantu

namespace vantu {
namespace {

// Many threads sharing few readers: every read gets a connection and every
// connection comes back.
TEST(PoolTest, ReadersCirculateUnderContention) {
    testing::TempDir dir;
    auto pool = open_pool({.path = dir.file("c.db"), .max_readers = 2});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(run_statements_on_writer(*pool, {"CREATE TABLE t(x); INSERT INTO t VALUES (7);"}));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto reader = pool->acquire_reader();
                // A failed acquire is not reported here, but it leaves the total short of 6
                // threads times 200 reads, which is the 1200 checked below.
                if (!reader) continue;
                auto v = sql_query_row(reader->connection(), {"SELECT x FROM t", {}, {}});
                if (v && *v && (**v)[0] == SqlValue::integer(7)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1200);
    // Holding both readers at once shows that neither was lost during the run.
    auto a = pool->acquire_reader();
    auto b = pool->acquire_reader();
    EXPECT_TRUE(a && b);
}

// Two pools on one file stand for two processes (the turn-taking lock is per
// open file). A writes transaction after transaction; B, which waited
// during A's first, gets the database before A's next one.
TEST(PoolTest, AWriterOfAnotherProcessThatWaitsGoesFirst) {
    testing::TempDir dir;
    auto a = open_pool({.path = dir.file("turns.db"), .max_readers = 1});
    auto b = open_pool({.path = dir.file("turns.db"), .max_readers = 1});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(run_statements_on_writer(*a, {"CREATE TABLE turns (who TEXT)"}));
    auto write = [](Pool& pool, const char* who) {
        auto scope = WriteScope::begin(pool);
        ASSERT_TRUE(scope) << scope.error().to_string();
        ASSERT_TRUE(sql_exec((*scope)->connection(), std::string("INSERT INTO turns VALUES ('") + who + "')"));
        ASSERT_TRUE((*scope)->commit());
    };
    int b_first = 0;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        std::thread waiter;
        {
            auto scope = WriteScope::begin(*a);
            ASSERT_TRUE(scope);
            ASSERT_TRUE(sql_exec((*scope)->connection(), "INSERT INTO turns VALUES ('a')"));
            // Started while A's transaction is open, so B finds the database locked and has to
            // wait. The sleep below gives it time to get there before A commits.
            waiter = std::thread([&] { write(*b, "b"); });
            std::this_thread::sleep_for(20ms);  // B waits in its busy handler meanwhile
            ASSERT_TRUE((*scope)->commit());
        }
        write(*a, "a-next");
        waiter.join();
        auto reader = b->acquire_reader();
        ASSERT_TRUE(reader);
        // The newest row other than 'a' tells who went last. If B went first, the round's rows are
        // a, b, a-next and the query returns a-next, which counts for B; if A won, it returns b.
        // Rows of earlier rounds have lower rowids and do not interfere.
        auto last = sql_query_row(reader->connection(),
                                  {"SELECT who FROM turns WHERE who != 'a' ORDER BY rowid DESC LIMIT 1", {}, {}});
        ASSERT_TRUE(last && *last);
        b_first += *(**last)[0].as_text() == "a-next";
    }
    // A scheduler that stalls B for the whole hold-back may let A win a round.
    EXPECT_GE(b_first, kRounds - 1);
}

// A dangling symbolic link at the turn-taking file's name is not followed:
// nothing is created through it, and the writers of two processes only wait
// for each other.
TEST(PoolTest, ALinkAtTheTurnTakingFileIsNotFollowed) {
    testing::TempDir dir;
    const auto target = dir.file("elsewhere");
    // The link has to exist before the pools open, and its target must not, so that following it
    // would create the file and be noticed at the end.
    std::filesystem::create_symlink(target, dir.file("l.db-wait"));
    auto a = open_pool({.path = dir.file("l.db"), .max_readers = 1});
    auto b = open_pool({.path = dir.file("l.db"), .max_readers = 1});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(run_statements_on_writer(*a, {"CREATE TABLE t (x)", "INSERT INTO t VALUES (1)"}));
    ASSERT_TRUE(run_statements_on_writer(*b, {"INSERT INTO t VALUES (2)"}));
    auto reader = a->acquire_reader();
    ASSERT_TRUE(reader);
    auto count = sql_query_row(reader->connection(), {"SELECT count(*) FROM t", {}, {}});
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(*(**count)[0].as_integer(), 2);
    // is_symlink looks at the link itself and exists at the target's own path, so together they
    // show that the link was neither replaced nor written through.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("l.db-wait")));
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The main thread holds the lock while four waiters line up one by one, then releases it. Each
// waiter records its number while it still holds the lock, so the recorded order is the order of
// the grants.
TEST(WriterLockTest, GrantedInTheOrderAsked) {
    WriterLock lock;
    lock.lock();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            std::unique_lock<WriterLock> held(lock);
            std::lock_guard g(order_mutex);
            order.push_back(i);
        });
        // Each waiter is queued before the next one starts.
        while (lock.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    // A late try never jumps the queue.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WriterLockTest, AWaiterThatGivesUpLeavesTheQueue) {
    WriterLock lock;
    lock.lock();
    EXPECT_FALSE(lock.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    lock.unlock();
    // Succeeds only if the timed-out waiter is gone from the queue; an entry left behind would
    // keep its claim on the lock.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace vantu
