/*
 * Groups writes into one unit that either commits or is undone. TxStep handles the SQL and picks a
 * real transaction or, inside an open one, a savepoint. WriteScope holds the pool's writer lock
 * for as long as its step is open, and runs its after-commit actions once both are finished.
 */
#include "vantu/db/write_scope.hpp"

#include "vantu/db/connection.hpp"

namespace vantu {

namespace {

// One statement without rows; the connection's error on failure.
std::expected<void, SqliteError> run_tx_statement(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error(db));
    return {};
}

// One fixed name is enough for nested steps, because SQLite resolves a savepoint name to the most
// recent one that bears it.
constexpr const char* kStepSavepoint = "SAVEPOINT vantu_step";
constexpr const char* kStepRelease = "RELEASE SAVEPOINT vantu_step";
constexpr const char* kStepRollbackTo = "ROLLBACK TO SAVEPOINT vantu_step";

}  // namespace

std::expected<TxStep, SqliteError> TxStep::open(sqlite3* db) {
    // Autocommit is off exactly while a transaction is open, and a second BEGIN would then fail.
    const bool nested = sqlite3_get_autocommit(db) == 0;
    if (auto r = run_tx_statement(db, nested ? kStepSavepoint : "BEGIN IMMEDIATE"); !r)
        return std::unexpected(std::move(r.error()));
    return TxStep(db, nested);
}

std::expected<void, SqliteError> TxStep::finish() {
    if (!db_) return {};
    if (auto r = run_tx_statement(db_, nested_ ? kStepRelease : "COMMIT"); !r) {
        // A COMMIT can fail and leave the transaction open, for example when the database is busy.
        // The error in `r` was captured before the rollback statements run.
        undo();
        return r;
    }
    // A null `db_` marks the step as closed, which turns later finish and undo calls into no-ops.
    db_ = nullptr;
    return {};
}

void TxStep::undo() {
    if (!db_) return;
    sqlite3* db = std::exchange(db_, nullptr);
    // SQLite may already have rolled the whole transaction back after some
    // failures (a full disk, an interrupted statement); then there is
    // nothing left to undo.
    if (sqlite3_get_autocommit(db)) return;
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so it must be released
    // as well.
    if (nested_) {
        (void)run_tx_statement(db, kStepRollbackTo);
        (void)run_tx_statement(db, kStepRelease);
    } else {
        (void)run_tx_statement(db, "ROLLBACK");
    }
}

// The writer is locked before the transaction opens; if opening fails, the guard gives the lock
// back on return.
std::expected<std::unique_ptr<WriteScope>, DbError> WriteScope::begin(Pool& pool) {
    auto guard = pool.lock_writer();
    if (!guard) return std::unexpected(std::move(guard.error()));
    sqlite3* db = guard->connection();
    auto step = TxStep::open(db);
    if (!step) return std::unexpected(DbError::from_sqlite(std::move(step.error())));
    return std::unique_ptr<WriteScope>(new WriteScope(std::move(*guard), std::move(*step)));
}

WriteScope::~WriteScope() { rollback(); }

// The step is closed before the writer is unlocked, so no other writer meets a half-finished
// transaction. Actions run after the unlock and only on success, and may therefore take the writer
// themselves. A second call returns an error.
std::expected<void, DbError> WriteScope::commit() {
    if (!step_) return std::unexpected(DbError::invalid_data("write scope is no longer open"));
    auto done = step_->finish();
    step_.reset();
    guard_.unlock();
    if (!done) {
        after_commit_.clear();
        return std::unexpected(DbError::from_sqlite(std::move(done.error())));
    }
    auto actions = std::move(after_commit_);
    after_commit_.clear();
    for (auto& action : actions) action();
    return {};
}

// Does nothing after a commit or an earlier rollback, so the destructor can call it
// unconditionally. Pending actions are dropped without being run.
void WriteScope::rollback() {
    if (!step_) return;
    step_.reset();  // undoes the transaction
    guard_.unlock();
    after_commit_.clear();
}

}  // namespace vantu
