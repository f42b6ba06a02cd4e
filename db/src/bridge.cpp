/*
 * Implements the SQL storage interfaces over SQLite in two families. Pool-backed handles borrow a
 * connection for each call, or use that of a bound WriteScope; standalone handles own one
 * connection opened for them on the database file. In both, an operation passes a lambda to a
 * runner, which supplies the sqlite3 handle, and `lift` turns the SQLite result into the storage
 * result. `SqlBridge` picks the family when a handle is made. A standalone transaction ends with
 * its first commit or rollback, which uses up its connection.
 */
#include "vantu/db/bridge.hpp"

#include <exception>

#include "vantu/db/exec.hpp"
#include "vantu/db/write_scope.hpp"

namespace vantu {

namespace {

constexpr auto kSql = StorageCapability::Sql;

// Two overloads, because statements fail with a SqliteError, while opening a connection or
// acquiring one from the pool fails with a DbError.
StorageError driver(const char* operation, SqliteError e) {
    return StorageError::driver(kSql, operation, std::move(e));
}
StorageError driver(const char* operation, DbError e) { return StorageError::driver(kSql, operation, std::move(e)); }

StorageError task_failed(const char* operation, const char* what) {
    return StorageError::driver(kSql, operation, ErrorSource::text(std::string("task failed: ") + what));
}

// Runs one operation's work inline. An exception escaping the work is the
// failure of the task that ran it.
template <class F>
auto run_task(const char* operation, F&& work) -> decltype(work()) {
    // Unwinding destroys the work's locals, guards included, before a handler runs. Callers then
    // see faults such as std::bad_alloc as an ordinary error value.
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(task_failed(operation, e.what()));
    } catch (...) {
        return std::unexpected(task_failed(operation, "unknown exception"));
    }
}

template <class T>
SqlResult<T> lift(const char* operation, std::expected<T, SqliteError> r) {
    if (!r) return std::unexpected(driver(operation, std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

std::optional<SqlRow> first_row(std::vector<SqlRow> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// ------------------------------------------------------- pool-backed handles

class PoolReader final : public SqlReader {
public:
    // `scope` is a plain pointer that the handle does not own, so the scope must outlive the
    // handle. Null means that each call acquires a pooled reader.
    PoolReader(std::shared_ptr<Pool> pool, WriteScope* scope) : pool_(std::move(pool)), scope_(scope) {}

    SqlResult<std::optional<SqlRow>> query_row(SqlStatement statement) override {
        // The whole query runs under the connection; the surplus rows are
        // dropped after it is given back.
        auto rows = read("pool_reader.query_row", statement);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return first_row(std::move(*rows));
    }
    SqlResult<std::vector<SqlRow>> query_all(SqlStatement statement) override {
        return read("pool_reader.query_all", statement);
    }

private:
    SqlResult<std::vector<SqlRow>> read(const char* operation, const SqlStatement& statement) {
        std::shared_ptr<Pool> pool = pool_;
        return run_task(operation, [&]() -> SqlResult<std::vector<SqlRow>> {
            // The scope already holds the writer lock, so its connection is used without acquiring
            // anything, and the query sees the scope's uncommitted writes.
            if (scope_) return lift(operation, sql_query_all(scope_->connection(), statement));
            auto guard = pool->acquire_reader();
            if (!guard) return std::unexpected(driver("pool_reader", std::move(guard.error())));
            sqlite3* db = guard->connection();
            auto rows = sql_query_all(db, statement);
            // Once more on the schema as it is now when a change of it met
            // the statement (see read_met_schema_change).
            if (!rows && read_met_schema_change(rows.error()) && begin_read_on_current_schema(db)) {
                rows = sql_query_all(db, statement);
                // The transaction served only to pin the schema for the second try. It has to end
                // after a failure too, or the connection would go back to the pool with a
                // transaction still open.
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            guard->release();
            return lift(operation, std::move(rows));
        });
    }

    std::shared_ptr<Pool> pool_;
    WriteScope* scope_;
};

// Queries made here also run on the writer connection, which suits statements that write and
// return rows. An unscoped handle must take the writer lock, which an open WriteScope keeps until
// it ends; work inside a scope therefore needs a handle bound to that scope.
class PoolWriter final : public SqlWriter {
public:
    PoolWriter(std::shared_ptr<Pool> pool, WriteScope* scope) : pool_(std::move(pool)), scope_(scope) {}

    SqlResult<std::optional<SqlRow>> query_row(SqlStatement statement) override {
        auto rows = with_writer("pool_writer.query_row", [&](sqlite3* db) { return sql_query_all(db, statement); });
        if (!rows) return std::unexpected(std::move(rows.error()));
        return first_row(std::move(*rows));
    }
    SqlResult<std::vector<SqlRow>> query_all(SqlStatement statement) override {
        return with_writer("pool_writer.query_all", [&](sqlite3* db) { return sql_query_all(db, statement); });
    }
    SqlResult<std::uint64_t> execute(SqlStatement statement) override {
        return with_writer("pool_writer.execute", [&](sqlite3* db) { return sql_execute(db, statement); });
    }
    // All or nothing: a failing statement undoes the ones before it. On a scope's connection the
    // batch is a savepoint, so the scope's earlier writes survive.
    SqlResult<std::uint64_t> execute_batch(std::vector<SqlStatement> statements) override {
        return with_writer("pool_writer.execute_batch",
                           [&](sqlite3* db) { return sql_execute_batch(db, statements, false); });
    }
    // Opens no transaction of its own. Outside a scope each statement commits by itself, unless
    // the script has its own BEGIN, and those before a failing statement stay in force.
    SqlResult<void> execute_script(std::string script) override {
        return with_writer("pool_writer.execute_script", [&](sqlite3* db) { return sql_exec(db, script); });
    }

private:
    // `work(nullptr)` appears only inside decltype, which never runs it; it yields the
    // std::expected type whose value_type becomes the result's.
    template <class F>
    auto with_writer(const char* operation, F&& work) -> SqlResult<typename decltype(work(nullptr))::value_type> {
        using T = typename decltype(work(nullptr))::value_type;
        std::shared_ptr<Pool> pool = pool_;
        return run_task(operation, [&]() -> SqlResult<T> {
            if (scope_) return lift(operation, work(scope_->connection()));
            auto guard = pool->lock_writer();
            if (!guard) return std::unexpected(driver(operation, std::move(guard.error())));
            auto r = work(guard->connection());
            // The writer is handed back before the error is converted, so other writers do not
            // wait for that.
            guard->unlock();
            return lift(operation, std::move(r));
        });
    }

    std::shared_ptr<Pool> pool_;
    WriteScope* scope_;
};

// -------------------------------------------------------- standalone handles

struct OperationNames {
    const char* query_row;
    const char* query_all;
    const char* execute;
    const char* execute_batch;
    const char* execute_script;
};

constexpr OperationNames kReaderNames{"query_row", "query_all", "", "", ""};
constexpr OperationNames kTxNames{"tx.query_row", "tx.query_all", "tx.execute", "tx.execute_batch",
                                  "tx.execute_script"};

// A connection owned by one handle. Each operation takes it out for its run
// and puts it back when the work returns; a failed run loses it.
class OwnedConnection {
public:
    OwnedConnection(Connection conn, OperationNames names) : conn_(std::move(conn)), names_(names) {}

    const OperationNames& names() const { return names_; }

    template <class F>
    auto run(const char* operation, F&& work) -> SqlResult<typename decltype(work(nullptr))::value_type> {
        using T = typename decltype(work(nullptr))::value_type;
        if (!conn_) return std::unexpected(StorageError::pool(operation, "connection already consumed"));
        // While the work runs, `conn_` is empty and this local is the owner. If the work throws,
        // nothing puts the connection back, and later calls get "connection already consumed".
        Connection conn = std::move(conn_);
        return run_task(operation, [&]() -> SqlResult<T> {
            auto r = work(conn.get());
            // Also reached when `r` holds a SQLite error: a failed statement, such as a constraint
            // violation, leaves the handle usable.
            conn_ = std::move(conn);
            return lift(operation, std::move(r));
        });
    }

    SqlResult<std::optional<SqlRow>> query_row(const SqlStatement& s) {
        auto rows = query_all(names_.query_row, s);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return first_row(std::move(*rows));
    }
    SqlResult<std::vector<SqlRow>> query_all(const char* operation, const SqlStatement& s) {
        return run(operation, [&](sqlite3* db) { return sql_query_all(db, s); });
    }
    SqlResult<std::uint64_t> execute(const SqlStatement& s) {
        return run(names_.execute, [&](sqlite3* db) { return sql_execute(db, s); });
    }
    // Inside a transaction the statements run with no savepoint around them. If the second of
    // three fails there, the first one's change stays pending until the caller commits or rolls
    // back; outside one, `sql_execute_batch` undoes it.
    SqlResult<std::uint64_t> execute_batch(const std::vector<SqlStatement>& list, bool in_transaction) {
        return run(names_.execute_batch, [&](sqlite3* db) {
            return in_transaction ? sql_execute_each(db, list) : sql_execute_batch(db, list, true);
        });
    }
    SqlResult<void> execute_script(const std::string& script) {
        return run(names_.execute_script, [&](sqlite3* db) { return sql_execute_script(db, script); });
    }

    Connection take() { return std::move(conn_); }

private:
    Connection conn_;
    OperationNames names_;
};

// The statement operations of a standalone handle over the interface I.
template <class I>
class StandaloneReads : public I {
public:
    StandaloneReads(Connection conn, OperationNames names) : conn_(std::move(conn), names) {}
    SqlResult<std::optional<SqlRow>> query_row(SqlStatement s) override { return conn_.query_row(s); }
    SqlResult<std::vector<SqlRow>> query_all(SqlStatement s) override {
        return conn_.query_all(conn_.names().query_all, s);
    }

protected:
    OwnedConnection conn_;
};

template <class I>
class StandaloneWrites : public StandaloneReads<I> {
public:
    StandaloneWrites(Connection conn, OperationNames names, bool in_transaction)
        : StandaloneReads<I>(std::move(conn), names), in_transaction_(in_transaction) {}
    SqlResult<std::uint64_t> execute(SqlStatement s) override { return this->conn_.execute(s); }
    SqlResult<std::uint64_t> execute_batch(std::vector<SqlStatement> list) override {
        return this->conn_.execute_batch(list, in_transaction_);
    }
    SqlResult<void> execute_script(std::string script) override { return this->conn_.execute_script(script); }

private:
    bool in_transaction_;
};

using StandaloneReader = StandaloneReads<SqlReader>;

// Owns a connection on which BEGIN has already run. If the connection closes without a commit,
// SQLite rolls the transaction back.
class StandaloneTransaction final : public StandaloneWrites<SqlTransaction> {
public:
    StandaloneTransaction(Connection conn, bool read_only)
        : StandaloneWrites(std::move(conn), kTxNames, true), read_only_(read_only) {}

    SqlResult<void> commit() override { return finish("commit", "COMMIT"); }
    SqlResult<void> rollback() override { return finish("rollback", "ROLLBACK"); }

private:
    // Taking the connection first makes the end final: a second commit or rollback, or a later
    // statement, finds no connection and fails.
    SqlResult<void> finish(const char* operation, const char* statement) {
        Connection conn = conn_.take();
        if (!conn) return std::unexpected(StorageError::transaction(operation, "connection already consumed"));
        return run_task(operation, [&]() -> SqlResult<void> {
            if (read_only_) (void)set_pragma(conn.get(), "query_only", "OFF");
            // The outcome is kept before the close, because the error text is read from the open
            // connection. A COMMIT that fails, with SQLITE_BUSY for instance, cannot be tried
            // again on this handle.
            auto r = sql_exec(conn.get(), statement);
            conn.close();  // whatever the outcome; SQLite drops an unfinished transaction
            return lift(operation, std::move(r));
        });
    }

    bool read_only_;
};

// A database without a path lives in memory, where a second connection would ordinarily open a
// separate, empty database; the request is refused before anything is opened.
SqlResult<Connection> open_standalone(const Pool& pool, int flags, const char* refused_operation,
                                      const char* refused_message, const char* open_operation) {
    const auto& config = pool.config();
    if (!config.path) return std::unexpected(StorageError::pool(refused_operation, refused_message));
    auto conn = open_connection(config.path->string(), flags);
    if (!conn) {
        DbError e = std::move(conn.error());
        if (e.kind == DbError::Kind::Sqlite) return std::unexpected(driver(open_operation, std::move(e.sqlite)));
        return std::unexpected(driver(open_operation, std::move(e)));
    }
    sqlite3* db = conn->get();
    std::expected<void, SqliteError> r = set_busy_timeout(db, config.busy_timeout);
    // A negative cache size counts KiB rather than pages: -65536 is 65536 KiB, or 64 MiB, whatever
    // the page size.
    if (r) r = set_pragma(db, "cache_size", "-65536");
    if (r) r = set_pragma(db, "mmap_size", "0");  // no memory map, as on the pool's connections
    if (!r) return std::unexpected(driver(open_operation, std::move(r.error())));
    return std::move(*conn);
}

}  // namespace

std::unique_ptr<SqlReader> make_pool_reader(std::shared_ptr<Pool> pool, WriteScope* scope) {
    return std::make_unique<PoolReader>(std::move(pool), scope);
}
std::unique_ptr<SqlWriter> make_pool_writer(std::shared_ptr<Pool> pool, WriteScope* scope) {
    return std::make_unique<PoolWriter>(std::move(pool), scope);
}

SqlResult<Connection> open_reader(const Pool& pool) {
    return open_standalone(pool, kReaderOpenFlags, "reader",
                           "in-memory databases do not support standalone readers; use pool-backed", "open_reader");
}

SqlResult<Connection> open_writer(const Pool& pool) {
    return open_standalone(pool, kOpenWriteFlags, "writer",
                           "in-memory databases do not support standalone writer; use pool-backed", "open_writer");
}

// A bound scope forces the pool path, since a separate connection would not see its uncommitted
// writes. A new connection is opened only for a standalone bridge with no scope and a pool without
// readers.
SqlResult<std::unique_ptr<SqlReader>> SqlBridge::reader() {
    // Pooled readers of a database file answer without the writer lock and
    // without opening a connection.
    if (scope_ || !standalone_ || pool_->reader_count() > 0) return make_pool_reader(pool_, scope_);
    auto conn = open_reader(*pool_);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return std::make_unique<StandaloneReader>(std::move(*conn), kReaderNames);
}

SqlResult<std::unique_ptr<SqlWriter>> SqlBridge::writer() { return make_pool_writer(pool_, scope_); }

// The transaction gets its own connection and does not join `scope_`: it sees only what that scope
// has committed, and the two compete for SQLite's write lock.
SqlResult<std::unique_ptr<SqlTransaction>> SqlBridge::begin_tx(TxMode mode) {
    if (!standalone_) {
        return std::unexpected(
            StorageError::pool("begin_tx", "transactions require file-backed database (not in-memory)"));
    }
    auto conn = open_writer(*pool_);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Exclusive wins over read-only when both are set. DEFERRED takes no lock until the first
    // statement, whereas IMMEDIATE claims the write lock now, so a conflict with another writer
    // shows up here and not halfway through the work.
    const char* begin = mode.lock == kTxLockExclusive ? "BEGIN EXCLUSIVE"
                        : mode.read_only              ? "BEGIN DEFERRED"
                                                      : "BEGIN IMMEDIATE";
    std::expected<void, SqliteError> r = sql_exec(conn->get(), begin);
    // DEFERRED alone would still allow writes; `query_only` makes them fail. `commit` and
    // `rollback` switch it off again.
    if (r && mode.read_only) r = set_pragma(conn->get(), "query_only", "ON");
    if (!r) return std::unexpected(driver("begin_tx", std::move(r.error())));  // closing drops the transaction
    return std::make_unique<StandaloneTransaction>(std::move(*conn), mode.read_only);
}

std::shared_ptr<SqlAccess> sql_access(std::shared_ptr<Pool> pool, bool standalone, WriteScope* scope) {
    return std::make_shared<SqlBridge>(std::move(pool), standalone, scope);
}

}  // namespace vantu
