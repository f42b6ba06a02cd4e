#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "vantu/db/operation_gate.hpp"
#include "vantu/runtime/background_worker.hpp"

namespace vantu {
namespace {

// Stopping waits for the running job and runs the queued jobs posted to run
// at exit, in order, dropping the other queued ones and any posted meanwhile.
TEST(BackgroundWorkerStop, RunsTheJobsPostedToRunAtExitAndDropsTheRest) {
    std::promise<void> release;
    std::promise<void> started;
    std::vector<int> ran;
    {
        std::optional<BackgroundWorker> worker(std::in_place);
        BackgroundWorker* const stopping = &*worker;  // posted to while it stops
        worker->post([&, wait = release.get_future().share()] {
            started.set_value();
            wait.wait();
            ran.push_back(0);
        });
        started.get_future().wait();
        worker->post([&] { ran.push_back(1); });
        worker->post(
            [&] {
                ran.push_back(2);
                stopping->post([&] { ran.push_back(4); }, BackgroundWorker::AtExit::Run);
            },
            BackgroundWorker::AtExit::Run);
        worker->post([&] { ran.push_back(3); });
        std::thread stopper([&] { worker.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
        stopper.join();
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 2}));
}

// The jobs dropped at exit run under GiveUpAtExit, the others not; a pause
// of a job ends when the worker stops, so that the job gets its one try.
TEST(BackgroundWorkerStop, LoadsGiveUpAtExitAndAPauseEndsWithTheStop) {
    std::vector<bool> gives_up;
    std::optional<bool> paused_whole;
    std::promise<void> pausing;
    std::optional<BackgroundWorker> worker(std::in_place);
    worker->post([&] { gives_up.push_back(GiveUpAtExit::here()); });
    worker->post([&] { gives_up.push_back(GiveUpAtExit::here()); }, BackgroundWorker::AtExit::Run);
    worker->post(
        [&] {
            pausing.set_value();
            paused_whole = worker->pause(std::chrono::minutes(10));
        },
        BackgroundWorker::AtExit::Run);
    pausing.get_future().wait();
    worker.reset();
    EXPECT_EQ(gives_up, (std::vector<bool>{true, false}));
    EXPECT_EQ(paused_whole, false);
}

}  // namespace
}  // namespace vantu
