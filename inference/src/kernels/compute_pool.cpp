#include "vantu/inference/compute_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vantu::compute {

namespace {

// How long an idle worker keeps looking for the next loop before it sleeps:
// a forward pass hands out loops every few microseconds.
constexpr int kIdleSpins = 4000;

std::size_t processors_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// One loop handed to the pool; lives on the stack of the call that runs it.
struct LoopJob {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::size_t helpers = 0;  // workers inside the job (under the pool mutex)
};

class Pool {
public:
    std::atomic<std::size_t> wanted{processors_of_process()};

    void run(LoopJob& job) {
        start_workers(wanted.load(std::memory_order_relaxed) - 1);
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(&job);
            posted_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        claim_tasks(job);
        std::unique_lock lock(mutex_);
        drop(job);
        done_.wait(lock, [&] { return job.helpers == 0; });
    }

private:
    static void claim_tasks(LoopJob& job) {
        for (std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
             i = job.next.fetch_add(1, std::memory_order_relaxed))
            (*job.task)(i);
    }

    // Removes a job whose tasks are all handed out (mutex held).
    void drop(LoopJob& job) {
        const auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it != jobs_.end()) jobs_.erase(it);
    }

    void start_workers(std::size_t count) {
        if (started_.load(std::memory_order_acquire) >= count) return;
        std::lock_guard lock(mutex_);
        while (workers_.size() < count) {
            const std::size_t index = workers_.size();
            workers_.emplace_back([this, index] { work(index); });
            workers_.back().detach();
        }
        started_.store(workers_.size(), std::memory_order_release);
    }

    // Worker `index` takes part while the thread count leaves room for it.
    bool may_help(std::size_t index) const { return index + 1 < wanted.load(std::memory_order_relaxed); }

    void work(std::size_t index) {
        std::uint64_t seen = 0;
        for (;;) {
            for (int spin = 0; spin < kIdleSpins && posted_.load(std::memory_order_acquire) == seen; ++spin)
                pause_briefly();
            LoopJob* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] {
                    return (!jobs_.empty() && may_help(index)) || posted_.load(std::memory_order_relaxed) != seen;
                });
                seen = posted_.load(std::memory_order_relaxed);
                if (jobs_.empty() || !may_help(index)) continue;
                job = jobs_.front();
                ++job->helpers;
            }
            claim_tasks(*job);
            {
                std::lock_guard lock(mutex_);
                drop(*job);
                if (--job->helpers == 0) done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<LoopJob*> jobs_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> started_{0};
    std::atomic<std::uint64_t> posted_{0};
};

// Never destroyed: workers may still wait on it while the process exits.
Pool& the_pool() {
    static Pool* pool = new Pool();
    return *pool;
}

}  // namespace

std::size_t threads() { return the_pool().wanted.load(std::memory_order_relaxed); }

void set_threads(std::size_t count) {
    the_pool().wanted.store(count == 0 ? processors_of_process() : count, std::memory_order_relaxed);
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    if (count == 1 || threads() <= 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    LoopJob job;
    job.task = &task;
    job.count = count;
    the_pool().run(job);
}

}  // namespace vantu::compute
