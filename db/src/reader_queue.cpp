/*
 * Both operations work at the back of one vector under the mutex, and the capacity check in push
 * keeps that vector within its first reservation.
 */
#include "reader_queue.hpp"

namespace vantu {

ReaderQueue::ReaderQueue(std::size_t capacity) : capacity_(capacity) { idle_.reserve(capacity); }

bool ReaderQueue::push(sqlite3* db) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= capacity_) return false;
    idle_.push_back(db);
    return true;
}

sqlite3* ReaderQueue::pop() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    sqlite3* db = idle_.back();
    idle_.pop_back();
    return db;
}

}  // namespace vantu
