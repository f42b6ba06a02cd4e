// Background threads of the memory pack.
//
// One worker thread that runs queued jobs in order. It starts with the first
// job and is stopped and joined by the destructor, which drops jobs that have
// not started.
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

class BackgroundWorker {
public:
    BackgroundWorker() = default;
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;
    ~BackgroundWorker();

    void post(std::function<void()> job);
    // Blocks until no job is queued or running.
    void wait_idle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantu::memory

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
