// The text and vector stores on top of the store operation frame: typed
// statement work, the text store's standalone writes, transactions and
// per-record savepoints.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "stores/frame.hpp"
#include "stores/statement.hpp"
#include "vantu/db/write_scope.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/types/try.hpp"

namespace vantu::stores {

template <class F>
using work_value_t = typename std::invoke_result_t<F&, sqlite3*>::value_type;

// Runs typed statement work (sqlite3* -> expected<T, ErrorSource>) through
// `frame`, one of the frame's runners taking untyped work.
template <class Frame, class F>
std::expected<work_value_t<F>, StorageError> run_typed(Frame&& frame, F&& work) {
    using T = work_value_t<F>;
    if constexpr (std::is_void_v<T>) {
        return frame(ConnWork([&](sqlite3* db) { return work(db); }));
    } else {
        std::optional<T> out;
        return captured(frame(capture_into(out, work)), out);
    }
}

// A transaction step on one connection (see `TxStep`) that is undone unless
// committed.
class Transaction {
public:
    static std::expected<Transaction, ErrorSource> begin(sqlite3* db);

    // Finishes the step; on failure it is undone and the error returned.
    std::expected<void, ErrorSource> commit();
    // Undoes the step, its outcome ignored; does nothing once committed.
    void rollback() { step_.undo(); }

private:
    explicit Transaction(TxStep step) : step_(std::move(step)) {}
    TxStep step_;
};

// What became of one record of a batch run under its own savepoint.
struct SavepointOutcome {
    std::optional<ErrorSource> fatal;   // the savepoint itself failed: the batch must end
    std::optional<ErrorSource> failed;  // the record failed and was undone
};

// Runs `step` inside "SAVEPOINT name": released when it succeeds; rolled back
// to and released when it fails, keeping its error.
template <class F>
SavepointOutcome with_savepoint(sqlite3* db, const std::string& name, F&& step) {
    SavepointOutcome out;
    if (auto r = exec(db, ("SAVEPOINT " + name).c_str()); !r) {
        out.fatal = std::move(r.error());
        return out;
    }
    auto r = step();
    if (r) {
        if (auto rel = exec(db, ("RELEASE SAVEPOINT " + name).c_str()); !rel) out.fatal = std::move(rel.error());
        return out;
    }
    (void)exec(db, ("ROLLBACK TO SAVEPOINT " + name).c_str());
    (void)exec(db, ("RELEASE SAVEPOINT " + name).c_str());
    out.failed = std::move(r.error());
    return out;
}

}  // namespace vantu::stores
