#pragma once

// Connection pool: one writer connection behind a lock with a deadline, and a
// fixed set of read-only connections in a bounded queue (WAL file databases
// only).
//
// Between processes on one file the writers take turns: a writer that finds
// the database locked marks itself waiting (a shared lock on the file
// "{database}-wait" beside it) until its transaction ends, and a process
// about to begin a write transaction lets a waiting one go first for a few
// milliseconds, so that no process takes the database back again and again
// while another waits. A symbolic link at that name is never followed: when
// the file cannot be opened (such a link, or a read-only folder) the writers
// only wait.
//
// Execution model: there is no asynchronous runtime. A verb runs on one worker
// thread and its SQLite work runs synchronously on that thread; acquiring a
// connection, the work and the release all happen inline on the caller's
// thread. A connection is used by one thread at a time, which is why every
// connection is opened without SQLite's own mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantu/db/connection.hpp"
#include "vantu/db/operation_gate.hpp"

namespace vantu {

class ReaderQueue;

// The files that SQLite and the pool keep beside a database file, by the
// suffix added to its name: the write-ahead log, its shared-memory index, the
// rollback journal and the writers' turn-taking file.
inline constexpr std::array<std::string_view, 4> kDatabaseSideFileSuffixes = {"-wal", "-shm", "-journal", "-wait"};

// One reader per processor this process may run on, at least 1 and at most 8.
std::size_t default_max_readers();

struct PoolConfig {
    std::optional<std::filesystem::path> path;  // absent: in-memory database
    std::chrono::nanoseconds busy_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(5);
    std::size_t max_readers = default_max_readers();
    bool wal = true;
};

class Pool;

// While it lasts, the calling thread's writes wait at most `longest` for a
// lock another process holds, instead of the pool's whole busy timeout; for
// a writer that tries again later and should not hold the write turn through
// a whole busy wait meanwhile. Scopes nest.
class BusyWaitLimit {
public:
    explicit BusyWaitLimit(std::chrono::milliseconds longest);
    ~BusyWaitLimit();
    BusyWaitLimit(const BusyWaitLimit&) = delete;
    BusyWaitLimit& operator=(const BusyWaitLimit&) = delete;

private:
    std::optional<std::chrono::milliseconds> before_;
};

// The lock of the writer connection: granted in the order it was asked for,
// so that a thread or request waits behind at most the holders that asked
// before it, never behind a stream of later ones. Meets the timed-lockable
// requirements of the standard lock types.
class WriterLock {
public:
    void lock();
    bool try_lock();
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        return lock_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - Clock::now()));
    }
    void unlock();
    // How many threads wait for the lock now.
    std::size_t waiting() const;
    // Whether the calling thread holds the lock.
    bool held_here() const;

private:
    bool lock_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;
    std::thread::id owner_;
};

// A connection to read with: a reader taken from the queue, or the held
// writer lock when the pool has no readers. Ending the guard gives it back.
class ReaderGuard {
public:
    ReaderGuard(ReaderGuard&& other) noexcept;
    ReaderGuard& operator=(ReaderGuard&&) = delete;
    ReaderGuard(const ReaderGuard&) = delete;
    ~ReaderGuard() { release(); }

    // The connection held; asking an empty guard stops the process.
    sqlite3* connection() const;
    // Returns or replaces the reader, or unlocks the writer. Runs at most once.
    void release();

private:
    friend class Pool;
    ReaderGuard(Pool& pool, Connection reader);
    ReaderGuard(Pool& pool, std::unique_lock<WriterLock> writer);

    Pool* pool_;
    Connection reader_;
    std::unique_lock<WriterLock> writer_;
};

// Exclusive use of the writer connection until the guard ends, with the
// write turn of the pool's gate when the guard took it.
class WriterGuard {
public:
    WriterGuard(WriterGuard&&) noexcept = default;
    WriterGuard& operator=(WriterGuard&&) = delete;
    ~WriterGuard() { unlock(); }

    sqlite3* connection() const { return db_; }
    // Gives the writer back, then the turn.
    void unlock() {
        if (lock_.owns_lock()) lock_.unlock();
        turn_.reset();
    }

private:
    friend class Pool;
    WriterGuard(std::optional<OperationGate::Turn> turn, std::unique_lock<WriterLock> lock, sqlite3* db)
        : turn_(std::move(turn)), lock_(std::move(lock)), db_(db) {}

    std::optional<OperationGate::Turn> turn_;
    std::unique_lock<WriterLock> lock_;
    sqlite3* db_;
};

class Pool {
public:
    // Opens and configures the writer, decides whether readers exist and
    // opens them. Runs inline on the caller's thread.
    static std::expected<std::shared_ptr<Pool>, DbError> open(PoolConfig config);

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocking. With readers: waits at most `acquire_timeout` in a staged
    // back-off. Without: takes the writer lock without time limit.
    std::expected<ReaderGuard, DbError> acquire_reader();
    // Blocking. A thread that holds no turn of the gate against writes (see
    // OperationGate::held_here_against_writes) first takes the gate's write
    // turn, in arrival order and without time limit, and the guard holds it;
    // so the server's own work never fails for waiting behind the server's
    // own writes. Then waits at most `acquire_timeout` for the writer lock
    // (free or soon free once the turn is held) and fails with
    // "timed out after {timeout} waiting for sqlite writer connection",
    // then lets a writer of another process that waits for the database go
    // first (a few milliseconds at most). Once the exit has begun, a thread
    // under GiveUpAtExit fails with kExitGaveUpWait instead of waiting.
    std::expected<WriterGuard, DbError> lock_writer();

    // Begins the process's exit: from now on no wait of the writer for a
    // lock another process holds lasts past one busy timeout from now, a
    // thread under GiveUpAtExit gives such a wait up at once, and the gate
    // ends the waits of those threads for a turn (OperationGate::begin_exit).
    // Runs once; later calls change nothing.
    void begin_exit();
    bool exiting() const { return exit_deadline_.load(std::memory_order_acquire) != 0; }
    // Whether the calling thread holds the writer lock.
    bool writer_held_here() const { return writer_lock_.held_here(); }

    const PoolConfig& config() const { return config_; }
    std::size_t reader_count() const { return reader_count_; }

    // The turns of the operations run on this database by this process: as
    // many read turns as there are readers and one write turn; without
    // readers (the reads take the writer) `max_readers` read turns, which
    // exclude the write turn.
    OperationGate& gate() { return gate_; }

    // A number that grows whenever it is asked for after a commit to the
    // database by any connection of any process (this pool's writer
    // included): SQLite's data_version, read on a connection kept for it.
    // Read it before reading the data a copy is made of; the copy is current
    // while the number stays the same. An in-memory database has no other
    // process and always answers 0. Never blocks on the writer.
    std::uint64_t commit_generation();

private:
    friend class ReaderGuard;
    friend std::expected<Connection, DbError> open_pool_reader(const Pool& pool);
    Pool(PoolConfig config, Connection writer, std::size_t reader_count);
    static std::expected<std::shared_ptr<Pool>, DbError> open_once(const PoolConfig& config);
    void give_back(Connection reader);

    PoolConfig config_;
    Connection writer_;
    WriterLock writer_lock_;
    std::size_t reader_count_;
    std::unique_ptr<ReaderQueue> readers_;
    OperationGate gate_;
    std::mutex watch_mutex_;
    Connection watch_;  // file databases only
    std::int64_t watch_version_ = 0;
    std::uint64_t commit_generation_ = 0;
    // The turn-taking file between processes; -1 without one. Used by the
    // thread that holds the writer lock.
    int wait_fd_ = -1;
    bool waiting_ = false;  // this writer holds the shared lock of the wait file
    std::chrono::steady_clock::time_point busy_since_;  // the writer's wait for a lock began
    // steady_clock ticks after which the writer waits no more; 0 before the exit.
    std::atomic<std::chrono::steady_clock::rep> exit_deadline_{0};
    friend int pool_writer_busy(void* pool, int count) noexcept;
    friend void pool_writer_done(void* pool) noexcept;
};

// The error text of a wait given up because the process exits.
inline constexpr std::string_view kExitGaveUpWait = "gave up waiting for the database: the server is exiting";

// Registers the vector extension once, then opens an in-memory pool with the
// default settings.
std::expected<std::shared_ptr<Pool>, DbError> open_default_pool();

// Opens and configures one reader connection from the pool's settings; only
// for a pool with a path.
std::expected<Connection, DbError> open_pool_reader(const Pool& pool);

// Takes the writer lock and runs each text with SQLite's multi-statement
// execution, in order, stopping at the first failure. No transaction.
std::expected<void, DbError> run_statements_on_writer(Pool& pool, const std::vector<std::string>& statements);

}  // namespace vantu
