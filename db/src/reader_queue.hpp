#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <sqlite3.h>

namespace vantu {

// Bounded lock-free multi-producer multi-consumer queue of idle reader
// connections. Pop never blocks and fails when the queue is empty; push fails
// when the queue is full and waits only for a concurrent pop that has taken
// the item of its slot but not yet freed the slot. Each cell carries a sequence number telling whose turn it is.
class ReaderQueue {
public:
    explicit ReaderQueue(std::size_t capacity);

    bool push(sqlite3* db);
    sqlite3* pop();  // null when empty

private:
    struct Cell {
        std::atomic<std::size_t> seq;
        sqlite3* db;
    };
    std::size_t capacity_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::size_t> head_{0};  // next pop
    alignas(64) std::atomic<std::size_t> tail_{0};  // next push
};

}  // namespace vantu
