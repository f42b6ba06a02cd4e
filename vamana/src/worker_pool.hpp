#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantu::vamana_detail {

// Processors this process may run on (its affinity mask), at least 1.
std::size_t processor_count();

// A small data-parallel pool: the calling thread and `size() - 1` workers
// share the tasks of one `for_each` call at a time.
class WorkerPool {
public:
    // `threads` counts the calling thread; 0 means one per processor.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return workers_.size() + 1; }

    // Runs task(i, worker) for every i below `count`, each exactly once, and
    // returns when all have finished; `worker` is below `size()` and no two
    // tasks with the same worker run at once.
    void for_each(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task);

private:
    void run_tasks(std::size_t worker);
    void worker_loop(std::size_t worker);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, std::size_t)>* task_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t generation_ = 0;
    std::size_t busy_ = 0;
    bool stop_ = false;
};

}  // namespace vantu::vamana_detail
