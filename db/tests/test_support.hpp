#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "vantu/db/pool.hpp"

namespace vantu::testing {

// A fresh temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("vantu-db-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Holds the pool's writer lock on another thread, under the gate's write turn
// of the thread that made it, until let go or destroyed: that thread then
// finds the writer taken as a thread of a write group does whose writer is
// held, and waits for it at most the pool's acquire timeout. (A thread
// without the turn would wait for the turn, without limit.)
class WriterHeld {
public:
    explicit WriterHeld(Pool& pool) : turn_(pool.gate().take(OperationGate::Access::Write)) {
        std::promise<bool> held;
        auto ready = held.get_future();
        thread_ = std::thread([this, &pool, &held, done = done_.get_future()]() mutable {
            turn_.hand_to_this_thread();
            auto guard = pool.lock_writer();
            held.set_value(guard.has_value());
            done.wait();
        });
        EXPECT_TRUE(ready.get());
        turn_.hand_to_this_thread();
    }
    ~WriterHeld() { let_go(); }
    void let_go() {
        if (!thread_.joinable()) return;
        done_.set_value();
        thread_.join();
        turn_.release();
    }

private:
    OperationGate::Turn turn_;
    std::promise<void> done_;
    std::thread thread_;
};

}  // namespace vantu::testing
