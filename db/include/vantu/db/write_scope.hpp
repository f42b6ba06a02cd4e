#pragma once

// Write transactions. Every write of the system runs on the pool's one writer
// connection, inside exactly one of two shapes built here:
//
// - `TxStep`: the one transaction helper. On a connection in autocommit mode
//   it opens "BEGIN IMMEDIATE" and ends with "COMMIT"; inside an open
//   transaction it opens a SAVEPOINT and ends with "RELEASE". A step that is
//   not finished undoes only its own part ("ROLLBACK", or "ROLLBACK TO" and
//   "RELEASE"), so a failing step inside a larger transaction leaves the
//   earlier steps in place.
// - `WriteScope`: one writer transaction that several store calls and runtime
//   operations join. It holds the pool's writer lock from "BEGIN IMMEDIATE"
//   until `commit` or its end; reads made through the scope see its writes,
//   other connections see nothing of them until the commit. Actions that are
//   not rows (cache invalidations, background jobs) are queued with
//   `after_commit` and run only after a successful commit.
//
// Which scope a call joins is always explicit: a store or runtime handle is
// bound to a scope when it is made (see `StoreBackend::scope`). A scope and
// the handles bound to it are used by one thread at a time.

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vantu/db/pool.hpp"
#include "vantu/storage/error.hpp"

namespace vantu {

class TxStep {
public:
    // Opens the step on `db`: a transaction, or a savepoint inside one.
    static std::expected<TxStep, SqliteError> open(sqlite3* db);

    TxStep(TxStep&& other) noexcept : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
    TxStep& operator=(TxStep&&) = delete;
    TxStep(const TxStep&) = delete;
    ~TxStep() { undo(); }

    // True when the step is a savepoint inside an enclosing transaction.
    bool nested() const { return nested_; }
    // "COMMIT" or "RELEASE"; when that fails the step is undone and the
    // failure returned.
    std::expected<void, SqliteError> finish();
    // Takes back the step's work; does nothing once finished or undone.
    void undo();

private:
    TxStep(sqlite3* db, bool nested) : db_(db), nested_(nested) {}
    sqlite3* db_;
    bool nested_;
};

// Runs `work()` (returning std::expected<T, E>) as one step on `db`; a failed
// open or finish becomes `to_error(SqliteError)`. A failing work is undone
// and its error returned unchanged.
template <class Work, class ToError>
auto in_tx_step(sqlite3* db, Work&& work, ToError&& to_error) -> decltype(work()) {
    auto step = TxStep::open(db);
    if (!step) return std::unexpected(to_error(std::move(step.error())));
    auto result = work();
    if (!result) return result;
    if (auto done = step->finish(); !done) return std::unexpected(to_error(std::move(done.error())));
    return result;
}

class WriteScope {
public:
    // Takes the writer lock (waiting at most the pool's acquire timeout) and
    // begins the transaction.
    static std::expected<std::unique_ptr<WriteScope>, DbError> begin(Pool& pool);

    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    // Rolls back what is not committed and releases the writer lock.
    ~WriteScope();

    sqlite3* connection() const { return guard_.connection(); }
    bool open() const { return step_.has_value(); }

    // Commits, releases the writer lock, then runs the queued actions in
    // order. A failed commit rolls everything back, drops the actions and is
    // returned.
    std::expected<void, DbError> commit();
    // Rolls back and releases the lock; the queued actions are dropped.
    void rollback();

    void after_commit(std::function<void()> action) { after_commit_.push_back(std::move(action)); }

    // Runs `work()` as one step of the scope (a savepoint), as `in_tx_step`
    // does; a failing step is undone together with the after-commit actions
    // it queued.
    template <class Work, class ToError>
    auto step(Work&& work, ToError&& to_error) -> decltype(work()) {
        const std::size_t queued = after_commit_.size();
        auto result = in_tx_step(connection(), std::forward<Work>(work), std::forward<ToError>(to_error));
        if (!result)
            after_commit_.erase(after_commit_.begin() + static_cast<std::ptrdiff_t>(queued), after_commit_.end());
        return result;
    }

private:
    WriteScope(WriterGuard guard, TxStep step) : guard_(std::move(guard)), step_(std::move(step)) {}

    WriterGuard guard_;
    std::optional<TxStep> step_;
    std::vector<std::function<void()>> after_commit_;
};

}  // namespace vantu
