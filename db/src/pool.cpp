#include "vantu/db/pool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <strings.h>
#include <thread>

#include "reader_queue.hpp"
#include "statement_cache.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/vector_extension.hpp"
#include "vantu/types/c_callback.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

DbError sqlite_failure(SqliteError e) { return DbError::from_sqlite(std::move(e)); }

std::expected<void, DbError> pragma(sqlite3* db, std::string_view name, std::string_view value) {
    if (auto r = set_pragma(db, name, value); !r) return std::unexpected(sqlite_failure(r.error()));
    return {};
}

std::expected<void, DbError> busy(sqlite3* db, std::chrono::nanoseconds timeout) {
    if (auto r = set_busy_timeout(db, timeout); !r) return std::unexpected(sqlite_failure(r.error()));
    return {};
}

// Settings shared by the writer and the readers, in the order applied after
// foreign_keys and the busy timeout. No memory map: every commit that grows
// the file made the other connections drop and fault in their mapped pages
// again, which cost point reads more than reading through the page cache.
std::expected<void, DbError> cache_and_memory(sqlite3* db) {
    if (auto r = pragma(db, "cache_size", "-65536"); !r) return r;
    if (auto r = pragma(db, "mmap_size", "0"); !r) return r;
    return pragma(db, "temp_store", "MEMORY");
}

std::expected<std::string, DbError> read_journal_mode(sqlite3* db) {
    auto rows = sql_query_row(db, SqlStatement{"PRAGMA journal_mode", {}, std::nullopt});
    if (!rows) return std::unexpected(sqlite_failure(rows.error()));
    if (!*rows || (*rows)->size() == 0) return std::string();
    const std::string* text = (**rows)[0].as_text();
    return text ? *text : std::string();
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool primary_in(int code, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), code & 0xff) != codes.end();
}

// "SELECT 1" read as an integer, straight on the driver: it runs on every
// reader release.
// Runs on every reader given back, so its statement is kept on the
// connection rather than compiled each time.
std::expected<std::int64_t, SqliteError> probe_connection(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (stmt_cache::prepare(db, "SELECT 1", &stmt) != SQLITE_OK) return std::unexpected(last_error(db));
    std::expected<std::int64_t, SqliteError> result;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        result = sqlite3_column_int64(stmt, 0);
    } else {
        result = std::unexpected(last_error(db));
    }
    stmt_cache::release(stmt);
    return result;
}

thread_local std::optional<std::chrono::milliseconds> t_pool_busy_wait_limit;

}  // namespace

BusyWaitLimit::BusyWaitLimit(std::chrono::milliseconds longest)
    : before_(std::exchange(t_pool_busy_wait_limit, std::min(longest, t_pool_busy_wait_limit.value_or(longest)))) {}

BusyWaitLimit::~BusyWaitLimit() { t_pool_busy_wait_limit = before_; }

void WriterLock::lock() { (void)lock_until(std::nullopt); }

bool WriterLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_ || !waiting_.empty()) return false;
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

bool WriterLock::lock_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    auto my_turn = [&] { return !held_ && waiting_.front() == ticket; };
    bool granted = true;
    if (deadline)
        granted = turn_.wait_until(guard, *deadline, my_turn);
    else
        turn_.wait(guard, my_turn);
    if (!granted) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
        turn_.notify_all();  // the next in line may be free to go now
        return false;
    }
    waiting_.pop_front();
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

std::size_t WriterLock::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_.size();
}

bool WriterLock::held_here() const {
    std::lock_guard guard(mutex_);
    return held_ && owner_ == std::this_thread::get_id();
}

void WriterLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
        owner_ = std::thread::id();
    }
    turn_.notify_all();
}

std::size_t default_max_readers() {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n, 1, 8);
}

// ------------------------------------------------------------------ Pool

Pool::Pool(PoolConfig config, Connection writer, std::size_t reader_count)
    : config_(std::move(config)),
      writer_(std::move(writer)),
      reader_count_(reader_count),
      readers_(std::make_unique<ReaderQueue>(std::max<std::size_t>(reader_count, 1))),
      gate_(reader_count > 0 ? reader_count : config_.max_readers, reader_count == 0) {}

Pool::~Pool() {
    while (sqlite3* db = readers_->pop()) Connection(db).close();
    if (wait_fd_ >= 0) ::close(wait_fd_);
}

int pool_writer_busy(void* pool, int count) noexcept;
void pool_writer_done(void* pool) noexcept;

// The writer's busy handler: marks the writer waiting, then waits as every
// connection does, reckoned by the clock from the wait's first retry: for
// the busy timeout or the calling thread's shorter BusyWaitLimit; once the
// exit has begun, only until its deadline, and not at all for a thread under
// GiveUpAtExit. A fault ends the wait.
int pool_writer_busy(void* raw, int count) noexcept {
    return c_callback(0, 0, [&] {
        using clock = std::chrono::steady_clock;
        Pool& pool = *static_cast<Pool*>(raw);
        if (!pool.waiting_ && pool.wait_fd_ >= 0) pool.waiting_ = ::flock(pool.wait_fd_, LOCK_SH | LOCK_NB) == 0;
        const auto now = clock::now();
        if (count == 0) pool.busy_since_ = now;
        auto limit = std::chrono::duration_cast<clock::duration>(pool.config_.busy_timeout);
        if (t_pool_busy_wait_limit) limit = std::min<clock::duration>(limit, *t_pool_busy_wait_limit);
        auto until = pool.busy_since_ + limit;
        if (const auto exit = pool.exit_deadline_.load(std::memory_order_acquire); exit != 0) {
            until = std::min(until, clock::time_point(clock::duration(exit)));
            if (GiveUpAtExit::here()) until = now;
        }
        if (now < until) {
            pause_before_retry(count);
            return 1;
        }
        pool_writer_done(raw);
        return 0;
    });
}

// The writer's transaction ended (or its wait gave up): no longer waiting.
void pool_writer_done(void* raw) noexcept {
    Pool& pool = *static_cast<Pool*>(raw);
    if (!pool.waiting_) return;
    ::flock(pool.wait_fd_, LOCK_UN);
    pool.waiting_ = false;
}

std::expected<std::shared_ptr<Pool>, DbError> Pool::open(PoolConfig config) {
    // Fails early, before anything is opened, on a timeout SQLite cannot take.
    busy_timeout_millis(config.busy_timeout);
    // Switching a new file to WAL, or a reader's first look at a WAL file
    // another process is setting up, can answer "database is locked" without
    // waiting in the busy handler; the whole open is tried again until the
    // busy timeout has passed.
    const auto deadline = std::chrono::steady_clock::now() + config.busy_timeout;
    for (;;) {
        auto pool = open_once(config);
        if (pool || pool.error().kind != DbError::Kind::Sqlite || pool.error().sqlite.code != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= deadline)
            return pool;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<std::shared_ptr<Pool>, DbError> Pool::open_once(const PoolConfig& config) {
    const std::string path = config.path ? path_text(*config.path) : std::string(":memory:");
    auto writer = open_connection(path, kWriterOpenFlags);
    if (!writer) return std::unexpected(writer.error());
    sqlite3* db = writer->get();

    // The busy timeout comes first: switching the journal mode waits for
    // other processes that are opening the same file.
    if (auto r = busy(db, config.busy_timeout); !r) return std::unexpected(r.error());
    const bool file_wal = config.path.has_value() && config.wal;
    if (file_wal) {
        if (auto r = pragma(db, "journal_mode", "WAL"); !r) return std::unexpected(r.error());
    }
    if (auto r = pragma(db, "synchronous", "NORMAL"); !r) return std::unexpected(r.error());
    if (auto r = pragma(db, "foreign_keys", "ON"); !r) return std::unexpected(r.error());
    if (auto r = cache_and_memory(db); !r) return std::unexpected(r.error());

    std::size_t reader_number = 0;
    if (file_wal) {
        auto mode = read_journal_mode(db);
        if (!mode) return std::unexpected(mode.error());
        if (strcasecmp(mode->c_str(), "wal") == 0) {
            if (auto r = pragma(db, "wal_autocheckpoint", "4000"); !r) return std::unexpected(r.error());
            if (auto r = pragma(db, "journal_size_limit", "67108864"); !r) return std::unexpected(r.error());
            reader_number = config.max_readers;
        }
    }

    std::shared_ptr<Pool> pool(new Pool(config, std::move(*writer), reader_number));
    if (config.path) {
        auto watch = open_pool_reader(*pool);
        if (!watch) return std::unexpected(watch.error());
        pool->watch_ = std::move(*watch);
    }
    if (reader_number > 0) {
        // Without the file (a read-only folder, or a link at its name, which
        // is never followed) the writers only wait.
        const std::string wait_path = path + "-wait";
        pool->wait_fd_ = ::open(wait_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (pool->wait_fd_ >= 0) {
            sqlite3_commit_hook(
                db,
                [](void* p) noexcept {
                    pool_writer_done(p);
                    return 0;
                },
                pool.get());
            sqlite3_rollback_hook(db, pool_writer_done, pool.get());
        }
    }
    if (int rc = sqlite3_busy_handler(db, pool_writer_busy, pool.get()); rc != SQLITE_OK)
        return std::unexpected(sqlite_failure(last_error(db)));
    for (std::size_t i = 0; i < reader_number; ++i) {
        auto reader = open_pool_reader(*pool);
        if (!reader) return std::unexpected(reader.error());  // the pool's destructor closes the rest
        if (!pool->readers_->push(reader->get())) {
            fatal_invariant("reader queue must have capacity during pool initialization");
        }
        reader->release();
    }
    return pool;
}

std::expected<Connection, DbError> open_pool_reader(const Pool& pool) {
    const auto& config = pool.config();
    if (!config.path) fatal_invariant("reader connections require a file-backed database");
    auto conn = open_connection(path_text(*config.path), kReaderOpenFlags);
    if (!conn) return conn;
    sqlite3* db = conn->get();
    if (auto r = pragma(db, "foreign_keys", "ON"); !r) return std::unexpected(r.error());
    if (auto r = busy(db, config.busy_timeout); !r) return std::unexpected(r.error());
    if (auto r = cache_and_memory(db); !r) return std::unexpected(r.error());
    return conn;
}

std::expected<ReaderGuard, DbError> Pool::acquire_reader() {
    if (reader_count_ == 0) return ReaderGuard(*this, std::unique_lock<WriterLock>(writer_lock_));

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto timeout = config_.acquire_timeout;
    std::uint32_t r = 0;
    for (;;) {
        if (sqlite3* db = readers_->pop()) return ReaderGuard(*this, Connection(db));
        const auto elapsed = clock::now() - start;
        if (elapsed >= timeout) break;
        if (r < 8) {
            for (std::uint32_t i = 0; i < (1u << r); ++i) cpu_relax();
        } else if (r < 16) {
            std::this_thread::yield();
        } else {
            auto step = std::chrono::microseconds(50) * (1u << std::min<std::uint32_t>(r - 16, 6));
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed);
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
                {std::chrono::nanoseconds(step), left, std::chrono::nanoseconds(std::chrono::milliseconds(2))}));
        }
        if (r != std::numeric_limits<std::uint32_t>::max()) ++r;
    }
    return std::unexpected(DbError::from_sqlite(
        SqliteError::from_code(SQLITE_BUSY, "Pool exhausted: no reader available after " + format_duration(timeout) +
                                                " (max_readers=" + std::to_string(reader_count_) + ")")));
}

std::expected<WriterGuard, DbError> Pool::lock_writer() {
    std::optional<OperationGate::Turn> turn;
    if (!gate_.held_here_against_writes()) {
        turn = gate_.take_unless_exiting(OperationGate::Access::Write);
        if (!turn) return std::unexpected(DbError::invalid_data(std::string(kExitGaveUpWait)));
    }
    std::unique_lock<WriterLock> lock(writer_lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
        using clock = std::chrono::steady_clock;
        const auto now = clock::now();
        const auto timeout = config_.acquire_timeout;
        if (timeout > clock::time_point::max() - now) {
            lock.lock();  // no representable deadline: wait without limit
        } else if (!lock.try_lock_until(now + std::chrono::duration_cast<clock::duration>(timeout))) {
            return std::unexpected(DbError::invalid_data("timed out after " + format_duration(timeout) + " " +
                                                         std::string(kWriterWaitEnded)));
        }
    }
    pool_writer_done(this);  // no transaction of this writer is open now
    if (wait_fd_ >= 0 && ::flock(wait_fd_, LOCK_EX | LOCK_NB) != 0) {
        // A writer of another process waits for the database: it takes the
        // lock while this one holds back (its wait polls every millisecond
        // at most), and this one then waits its turn in the busy handler.
        constexpr auto kHoldBack = std::chrono::milliseconds(5);
        const auto until = std::chrono::steady_clock::now() + kHoldBack;
        bool free = false;
        while (!free && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            free = ::flock(wait_fd_, LOCK_EX | LOCK_NB) == 0;
        }
        if (free) ::flock(wait_fd_, LOCK_UN);
    } else if (wait_fd_ >= 0) {
        ::flock(wait_fd_, LOCK_UN);
    }
    return WriterGuard(std::move(turn), std::move(lock), writer_.get());
}

void Pool::begin_exit() {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(config_.busy_timeout);
    clock::rep none = 0;
    exit_deadline_.compare_exchange_strong(none, std::max<clock::rep>(deadline.time_since_epoch().count(), 1),
                                           std::memory_order_acq_rel);
    gate_.begin_exit();
}

std::uint64_t Pool::commit_generation() {
    if (!watch_) return 0;
    std::lock_guard lock(watch_mutex_);
    auto row = sql_query_row(watch_.get(), SqlStatement{"PRAGMA data_version", {}, std::nullopt});
    const std::int64_t* version = row && *row && (*row)->size() > 0 ? (**row)[0].as_integer() : nullptr;
    // A failed look counts as a change: the copies check the stored data.
    if (version == nullptr || *version != watch_version_) ++commit_generation_;
    if (version != nullptr) watch_version_ = *version;
    return commit_generation_;
}

void Pool::give_back(Connection conn) {
    if (!readers_->push(conn.get())) {
        queue_stderr_text("[sqlite-pool] reader pool queue full, discarding replacement connection\n");
        return;  // `conn` closes it
    }
    conn.release();
}

// ----------------------------------------------------------- ReaderGuard

ReaderGuard::ReaderGuard(Pool& pool, Connection reader) : pool_(&pool), reader_(std::move(reader)) {}
ReaderGuard::ReaderGuard(Pool& pool, std::unique_lock<WriterLock> writer) : pool_(&pool), writer_(std::move(writer)) {}
ReaderGuard::ReaderGuard(ReaderGuard&& other) noexcept
    : pool_(other.pool_), reader_(std::move(other.reader_)), writer_(std::move(other.writer_)) {}

sqlite3* ReaderGuard::connection() const {
    if (reader_) return reader_.get();
    if (writer_.owns_lock()) return pool_->writer_.get();
    fatal_invariant("reader guard missing connection");
}

void ReaderGuard::release() {
    if (writer_.owns_lock()) {
        writer_.unlock();
        return;
    }
    if (!reader_) return;
    Connection conn = std::move(reader_);
    if (pool_->reader_count() == 0) return;  // closes it

    sqlite3* db = conn.get();
    bool replace = false;
    if (!sqlite3_get_autocommit(db)) {
        char* err = nullptr;
        int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc == SQLITE_OK) {
            replace = !sqlite3_get_autocommit(db);
        } else if (primary_in(rc, {SQLITE_CORRUPT, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_NOTADB})) {
            replace = true;
        } else {
            replace = !sqlite3_get_autocommit(db);
        }
    }
    if (!replace) {
        auto probe = probe_connection(db);
        if (!probe && primary_in(probe.error().code,
                                 {SQLITE_PERM, SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_CANTOPEN, SQLITE_NOTADB})) {
            replace = true;
        }
    }
    if (replace) {
        conn.close();
        auto fresh = open_pool_reader(*pool_);
        if (!fresh) return;  // one reader fewer from now on
        conn = std::move(*fresh);
    }
    pool_->give_back(std::move(conn));
}

// ------------------------------------------------------------- helpers

std::expected<std::shared_ptr<Pool>, DbError> open_default_pool() {
    register_vector_extension();
    return Pool::open(PoolConfig{});
}

std::expected<void, DbError> run_statements_on_writer(Pool& pool, const std::vector<std::string>& statements) {
    auto guard = pool.lock_writer();
    if (!guard) return std::unexpected(guard.error());
    for (const auto& sql : statements) {
        if (auto r = sql_exec(guard->connection(), sql); !r) return std::unexpected(DbError::from_sqlite(r.error()));
    }
    return {};
}

}  // namespace vantu
