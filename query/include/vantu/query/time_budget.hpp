#pragma once

#include <chrono>
#include <string>

struct sqlite3;

namespace vantu {

// Bounds the running time of the statements of one connection: while the
// guard lives, an SQLite progress handler interrupts any statement that runs
// past the deadline (its step then fails with SQLITE_INTERRUPT). The guard
// removes the handler when it goes away. One guard per connection at a time.
class QueryTimeBudget {
public:
    QueryTimeBudget(sqlite3* db, std::chrono::milliseconds budget);
    ~QueryTimeBudget();
    QueryTimeBudget(const QueryTimeBudget&) = delete;
    QueryTimeBudget& operator=(const QueryTimeBudget&) = delete;

    // True once a statement was stopped for running out of time.
    bool exceeded() const { return exceeded_; }
    // "graph query stopped: it ran longer than the time budget of {n} ms"
    std::string message() const;

private:
    static int on_progress(void* self);

    sqlite3* db_;
    std::chrono::milliseconds budget_;
    std::chrono::steady_clock::time_point deadline_;
    bool exceeded_ = false;
};

}  // namespace vantu
