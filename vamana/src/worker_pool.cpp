/*
 * Spreads numbered tasks over a fixed set of threads, one batch at a time. A batch is published
 * under the mutex with a new generation number, which wakes the sleeping workers; they and the
 * caller then draw indices from a shared counter until none is left. The caller waits until each
 * worker has reported back, so the task pointer outlives its use.
 */
#include "worker_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace vantu::vamana_detail {

std::size_t processor_count() {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::max<std::size_t>(n, 1);
}

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = processor_count();
    workers_.reserve(threads - 1);
    // Ids start at 1 because the calling thread runs tasks as worker 0.
    for (std::size_t w = 1; w < threads; ++w) workers_.emplace_back([this, w] { worker_loop(w); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void WorkerPool::run_tasks(std::size_t worker) {
    for (;;) {
        std::size_t i;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= count_) return;
            i = next_++;
        }
        (*task_)(i, worker);
    }
}

void WorkerPool::worker_loop(std::size_t worker) {
    std::size_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        run_tasks(worker);
        std::lock_guard lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
    }
}

void WorkerPool::for_each(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task) {
    if (count == 0) return;
    if (workers_.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i) task(i, 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        count_ = count;
        next_ = 0;
        // Counts workers, not tasks: one that wakes too late to draw an index must still report,
        // or the next batch could start under it.
        busy_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
    run_tasks(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
}

}  // namespace vantu::vamana_detail
