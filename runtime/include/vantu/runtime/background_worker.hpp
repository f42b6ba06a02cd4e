// A pack's bounded background executor: one worker thread that runs queued
// jobs in order. It starts with the first job and is stopped and joined by
// the destructor, which waits for the running job and for the queued jobs
// posted to run at exit, and drops the other queued ones (loads that only
// save a later caller time). A job may post further jobs; posts after the
// stop are dropped.
//
// The jobs that are dropped at exit run under GiveUpAtExit: once the pool's
// exit begins (Pool::begin_exit) their waits for a turn or for another
// process's lock give up. A job run at exit pauses with `pause`, which ends
// early when the worker stops, so that it gets one more try and no more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vantu {

class BackgroundWorker {
public:
    BackgroundWorker() = default;
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;
    ~BackgroundWorker();

    enum class AtExit { Drop, Run };
    void post(std::function<void()> job, AtExit at_exit = AtExit::Drop);
    // Blocks until no job is queued or running.
    void wait_idle();
    // Sleeps for `length`, or until the worker stops; false when it stopped.
    bool pause(std::chrono::milliseconds length);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::pair<std::function<void()>, AtExit>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantu
