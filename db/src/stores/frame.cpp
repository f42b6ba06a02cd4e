#include "stores/frame.hpp"

#include <fmt/format.h>

#include <exception>

#include "vantu/db/pool.hpp"

namespace vantu::stores {

namespace {

// Runs the work, turning an escaped exception into the report of a work that
// stopped abnormally.
std::expected<void, StorageError> run_work(OperationContext op, const ConnWork& work, sqlite3* db) {
    std::expected<void, ErrorSource> r;
    try {
        r = work(db);
    } catch (const std::exception& e) {
        r = std::unexpected(ErrorSource::text(fmt::format("store operation stopped abnormally: {}", e.what())));
    } catch (...) {
        r = std::unexpected(ErrorSource::text("store operation stopped abnormally"));
    }
    // No transaction outlives an operation, also when the work stopped midway.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!r) return std::unexpected(driver_error(op, std::move(r.error())));
    return {};
}

std::expected<void, StorageError> run_pooled_read(const StoreBackend& backend, OperationContext op,
                                                  const ConnWork& work) {
    auto guard = backend.pool->acquire_reader();
    if (!guard) return std::unexpected(driver_error(op, ErrorSource::of(std::move(guard.error()))));
    auto r = run_work(op, work, guard->connection());
    guard->release();
    return r;
}

}  // namespace

StorageError driver_error(OperationContext op, ErrorSource source) {
    return StorageError::driver(op.capability, std::string(op.operation), std::move(source));
}

std::expected<void, StorageError> run_read(const StoreBackend& backend, OperationContext op, ReaderOpener opener,
                                           const ConnWork& work) {
    if (!backend.standalone) return run_pooled_read(backend, op, work);
    if (backend.pool->config().path && backend.pool->reader_count() > 0) return run_pooled_read(backend, op, work);
    auto conn = opener(*backend.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = run_work(op, work, conn->get());
    conn->close();
    return r;
}

std::expected<void, StorageError> run_write(const StoreBackend& backend, OperationContext op, const ConnWork& work) {
    auto guard = backend.pool->lock_writer();
    if (!guard) return std::unexpected(driver_error(op, ErrorSource::of(std::move(guard.error()))));
    auto r = run_work(op, work, guard->connection());
    guard->unlock();
    return r;
}

std::expected<void, StorageError> run_write(const StoreBackend& backend, OperationContext op, WriterOpener opener,
                                            const ConnWork& work) {
    if (!opener || !backend.standalone) return run_write(backend, op, work);
    auto conn = opener(*backend.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = run_work(op, work, conn->get());
    conn->close();
    return r;
}

}  // namespace vantu::stores
