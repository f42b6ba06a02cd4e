#include "stores/frame.hpp"

#include <fmt/format.h>

#include <exception>

#include "vantu/db/pool.hpp"
#include "vantu/db/write_scope.hpp"

namespace vantu::stores {

namespace {

// Runs the work, turning an escaped exception into the report of a work that
// stopped abnormally.
std::expected<void, ErrorSource> run_guarded_work(const ConnWork& work, sqlite3* db) {
    try {
        return work(db);
    } catch (const std::exception& e) {
        return std::unexpected(ErrorSource::text(fmt::format("store operation stopped abnormally: {}", e.what())));
    } catch (...) {
        return std::unexpected(ErrorSource::text("store operation stopped abnormally"));
    }
}

// A read, or a write outside any transaction of its own: no transaction
// outlives the operation, also when the work stopped midway.
std::expected<void, StorageError> run_work(OperationContext op, const ConnWork& work, sqlite3* db) {
    auto r = run_guarded_work(work, db);
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!r) return std::unexpected(driver_error(op, std::move(r.error())));
    return {};
}

// A write inside a scope's transaction: a savepoint of its own, so that a
// failing write takes back only what it did.
std::expected<void, StorageError> run_scoped_write(OperationContext op, const ConnWork& work, sqlite3* db) {
    auto r = in_tx_step(
        db, [&] { return run_guarded_work(work, db); }, [](SqliteError e) { return ErrorSource::of(std::move(e)); });
    if (!r) return std::unexpected(driver_error(op, std::move(r.error())));
    return {};
}

// Whether a read's failure is a change of the schema that met it.
bool store_read_met_schema_change(const StorageError& error) {
    if (const SqliteError* sqlite = error.source.get<SqliteError>()) return read_met_schema_change(*sqlite);
    if (const DbError* db = error.source.get<DbError>())
        return db->kind == DbError::Kind::Sqlite && read_met_schema_change(db->sqlite);
    return false;
}

// A read outside a scope; one that met a change of the schema (see
// read_met_schema_change) runs once more, in a read transaction on the schema
// as it is then. A read's work has no effect but its value, so running it
// again is safe.
std::expected<void, StorageError> run_read_work(OperationContext op, const ConnWork& work, sqlite3* db) {
    auto r = run_work(op, work, db);
    if (r || !store_read_met_schema_change(r.error()) || !begin_read_on_current_schema(db)) return r;
    return run_work(op, work, db);  // which ends the transaction
}

std::expected<void, StorageError> run_pooled_read(const StoreBackend& backend, OperationContext op,
                                                  const ConnWork& work) {
    auto guard = backend.pool->acquire_reader();
    if (!guard) return std::unexpected(driver_error(op, ErrorSource::of(std::move(guard.error()))));
    auto r = run_read_work(op, work, guard->connection());
    guard->release();
    return r;
}

}  // namespace

StorageError driver_error(OperationContext op, ErrorSource source) {
    return StorageError::driver(op.capability, std::string(op.operation), std::move(source));
}

std::expected<void, StorageError> run_read(const StoreBackend& backend, OperationContext op, ReaderOpener opener,
                                           const ConnWork& work) {
    if (backend.scope) {
        // Reads inside a scope see its writes; a failed read leaves them.
        auto r = run_guarded_work(work, backend.scope->connection());
        if (!r) return std::unexpected(driver_error(op, std::move(r.error())));
        return {};
    }
    if (!backend.standalone) return run_pooled_read(backend, op, work);
    if (backend.pool->config().path && backend.pool->reader_count() > 0) return run_pooled_read(backend, op, work);
    auto conn = opener(*backend.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = run_read_work(op, work, conn->get());
    conn->close();
    return r;
}

std::expected<void, StorageError> run_write(const StoreBackend& backend, OperationContext op, const ConnWork& work) {
    if (backend.scope) return run_scoped_write(op, work, backend.scope->connection());
    auto guard = backend.pool->lock_writer();
    if (!guard) return std::unexpected(driver_error(op, ErrorSource::of(std::move(guard.error()))));
    auto r = run_work(op, work, guard->connection());
    guard->unlock();
    return r;
}

}  // namespace vantu::stores
