// A pack's bounded background executor: one worker thread that runs queued
// jobs in order. It starts with the first job and is stopped and joined by
// the destructor, which drops the jobs that have not started and waits for
// the running one. A job may post further jobs; posts after the stop are
// dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vantu {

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

}  // namespace vantu
