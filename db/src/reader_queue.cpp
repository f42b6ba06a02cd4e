#include "reader_queue.hpp"

#include <thread>

namespace vantu {

ReaderQueue::ReaderQueue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (std::size_t i = 0; i < capacity_; ++i) {
        cells_[i].seq.store(i, std::memory_order_relaxed);
        cells_[i].db = nullptr;
    }
}

bool ReaderQueue::push(sqlite3* db) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos % capacity_];
        std::size_t seq = cell.seq.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.db = db;
                cell.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // The slot still holds the item pushed one lap ago. Full, unless a
            // pop has already claimed that item and is about to free the slot:
            // then wait for it, or the returned connection would be lost.
            if (head_.load(std::memory_order_acquire) + capacity_ <= pos) return false;
            std::this_thread::yield();
            pos = tail_.load(std::memory_order_relaxed);
        } else {
            pos = tail_.load(std::memory_order_relaxed);
        }
    }
}

sqlite3* ReaderQueue::pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos % capacity_];
        std::size_t seq = cell.seq.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                sqlite3* db = cell.db;
                cell.seq.store(pos + capacity_, std::memory_order_release);
                return db;
            }
        } else if (diff < 0) {
            return nullptr;  // empty
        } else {
            pos = head_.load(std::memory_order_relaxed);
        }
    }
}

}  // namespace vantu
