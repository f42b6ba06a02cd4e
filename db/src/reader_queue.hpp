#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <sqlite3.h>

namespace vantu {

// The idle reader connections, bounded, handed out last in, first out: the
// reader given back most recently is taken next. A reader's page cache is
// dropped whenever the database changed since its last read, and otherwise
// kept, so reads following each other on one thread go on with the cache the
// previous one filled instead of starting on the coldest reader. Pop never
// blocks and fails when none is idle; push fails when the store is full.
class ReaderQueue {
public:
    explicit ReaderQueue(std::size_t capacity);

    bool push(sqlite3* db);
    sqlite3* pop();  // null when empty

private:
    std::mutex mutex_;
    std::size_t capacity_;
    std::vector<sqlite3*> idle_;
};

}  // namespace vantu
