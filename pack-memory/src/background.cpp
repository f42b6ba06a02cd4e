/*
 * Runs posted jobs on a lazily started set of threads. submit wraps a job and queues it through
 * post; a thread in run takes it, and the job's result travels back through its future.
 */
#include "background.hpp"

namespace vantu::memory {

RecallWorkers::~RecallWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Dropping a queued job destroys its packaged task, so its future reports a broken
        // promise.
        jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void RecallWorkers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        if (threads_.empty())
            for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
}

void RecallWorkers::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace vantu::memory
