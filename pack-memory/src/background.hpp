// Background threads of the memory pack: the workers that run the vector
// side of recalls. (The pack's one background loader thread is the runtime's
// BackgroundWorker.)
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantu::memory {

// A fixed set of worker threads, started on the first job and stopped by the
// destructor (which drops jobs that have not started). Jobs must not wait on
// other jobs of the same pool.
class RecallWorkers {
public:
    explicit RecallWorkers(std::size_t threads) : size_(threads == 0 ? 1 : threads) {}
    RecallWorkers(const RecallWorkers&) = delete;
    RecallWorkers& operator=(const RecallWorkers&) = delete;
    ~RecallWorkers();

    template <class Job>
    auto submit(Job job) -> std::future<decltype(job())> {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

private:
    void post(std::function<void()> job);
    void run();

    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vantu::memory
