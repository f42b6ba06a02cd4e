/*
 * Runs posted jobs one at a time, in the order they were posted, on a single thread that the first
 * post starts. One mutex guards the queue and the flags: wake_ signals new work or stopping, idle_
 * that nothing is queued or running. Destruction discards the queued jobs marked Drop, then joins
 * the thread once the rest have run.
 */
#include "vantu/runtime/background_worker.hpp"

#include "vantu/db/operation_gate.hpp"

namespace vantu {

BackgroundWorker::~BackgroundWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        std::erase_if(jobs_, [](const auto& job) { return job.second == AtExit::Drop; });
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundWorker::post(std::function<void()> job, AtExit at_exit) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.emplace_back(std::move(job), at_exit);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void BackgroundWorker::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

bool BackgroundWorker::pause(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, length, [this] { return stopping_; });
}

void BackgroundWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) break;  // stopping, and what was to run at exit has run
        auto [job, at_exit] = std::move(jobs_.front());
        jobs_.pop_front();
        // Set before the lock is released: the queue may already be empty while the job runs, and
        // wait_idle must not return then.
        busy_ = true;
        lock.unlock();
        if (at_exit == AtExit::Drop) {
            GiveUpAtExit give_up;
            job();
        } else {
            job();
        }
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

}  // namespace vantu
