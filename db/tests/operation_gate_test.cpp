#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vantu/db/operation_gate.hpp"
#include "vantu/db/pool.hpp"

namespace vantu {
namespace {

using Access = OperationGate::Access;

// Threads that each take a turn of the gate, in the order they are started
// (each is started only once the one before it waits), and write down the
// order in which they got it.
class GateClients {
public:
    explicit GateClients(OperationGate& gate) : gate_(gate) {}
    ~GateClients() { finish(); }

    void start(std::string name, Access access) {
        const std::size_t before = gate_.waiting();
        threads_.emplace_back([this, name = std::move(name), access] {
            OperationGate::Turn turn = gate_.take(access);
            std::lock_guard lock(mutex_);
            order_.push_back(name);
        });
        while (gate_.waiting() == before) std::this_thread::yield();
    }
    void finish() {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    OperationGate& gate_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<std::string> order_;
};

TEST(OperationGate, ReadTurnsUpToTheLimitThenInArrivalOrder) {
    OperationGate gate(2, false);
    std::optional<OperationGate::Turn> a = gate.take(Access::Read);
    std::optional<OperationGate::Turn> b = gate.try_take(Access::Read);
    ASSERT_TRUE(b);
    EXPECT_FALSE(gate.try_take(Access::Read));
    // Reads and writes queue apart: the write turn is free meanwhile.
    EXPECT_TRUE(gate.try_take(Access::Write));

    // With `b` held, the waiters get the one turn left one after another, in
    // the order they came.
    GateClients clients(gate);
    for (const char* name : {"r1", "r2", "r3"}) clients.start(name, Access::Read);
    a.reset();
    clients.finish();
    EXPECT_EQ(clients.order(), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_TRUE(gate.try_take(Access::Read));
}

TEST(OperationGate, OneConnectionMakesWritesExcludeReadsInArrivalOrder) {
    OperationGate gate(4, true);
    std::optional<OperationGate::Turn> read = gate.take(Access::Read);
    EXPECT_FALSE(gate.try_take(Access::Write));

    GateClients clients(gate);
    clients.start("w1", Access::Write);
    // A read that arrives behind a waiting write waits behind it, though read
    // turns are left.
    EXPECT_FALSE(gate.try_take(Access::Read));
    clients.start("r1", Access::Read);
    clients.start("w2", Access::Write);
    clients.start("r2", Access::Read);
    read.reset();
    clients.finish();
    EXPECT_EQ(clients.order(), (std::vector<std::string>{"w1", "r1", "w2", "r2"}));

    // A limit of 0 counts as 1.
    OperationGate one(0, true);
    EXPECT_EQ(one.read_limit(), 1u);
}

// The pool's gate: a read turn per reader on a database file; on the
// in-memory database, whose reads take the writer, read turns exclude the
// write turn.
// The gate knows which thread holds a turn that a write turn waits for: the
// write turn, or a read turn when one connection serves all; a turn handed
// to another thread goes with it.
TEST(OperationGate, KnowsWhichThreadHoldsATurnAgainstWrites) {
    struct Case {
        bool exclusive;
        Access access;
        bool against_writes;
    } cases[] = {{false, Access::Read, false},
                 {false, Access::Write, true},
                 {true, Access::Read, true},
                 {true, Access::Write, true}};
    for (const Case& c : cases) {
        OperationGate gate(2, c.exclusive);
        EXPECT_FALSE(gate.held_here_against_writes());
        OperationGate::Turn turn = gate.take(c.access);
        EXPECT_EQ(gate.held_here_against_writes(), c.against_writes);
        bool elsewhere = true, handed = false;
        std::thread([&] {
            elsewhere = gate.held_here_against_writes();
            turn.hand_to_this_thread();
            handed = gate.held_here_against_writes();
        }).join();
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(handed, c.against_writes);
        EXPECT_FALSE(gate.held_here_against_writes());
        turn.release();
        EXPECT_TRUE(gate.try_take(Access::Write));
    }
}

// Once the exit begins, a thread under GiveUpAtExit stops waiting for a turn
// and gets none later; a thread without it still waits and gets its turn, in
// order, behind the ones that left.
TEST(OperationGate, WaitsOfWorkThatGivesUpAtExitEndWhenTheExitBegins) {
    OperationGate gate(1, false);
    std::optional<OperationGate::Turn> held = gate.take(Access::Write);
    std::optional<bool> background_got, request_got;
    std::thread background([&] {
        GiveUpAtExit give_up;
        background_got = gate.take_unless_exiting(Access::Write).has_value();
    });
    while (gate.waiting() < 1) std::this_thread::yield();
    std::thread request([&] { request_got = gate.take_unless_exiting(Access::Write).has_value(); });
    while (gate.waiting() < 2) std::this_thread::yield();

    gate.begin_exit();
    background.join();
    EXPECT_EQ(background_got, false);
    EXPECT_EQ(gate.waiting(), 1u);  // the request still waits
    held.reset();
    request.join();
    EXPECT_EQ(request_got, true);

    std::thread([&] {
        GiveUpAtExit give_up;
        EXPECT_FALSE(gate.take_unless_exiting(Access::Read));
    }).join();
    EXPECT_TRUE(gate.take_unless_exiting(Access::Read));
}

TEST(OperationGate, PoolGateFollowsItsConnections) {
    testing::TempDir dir;
    auto file = Pool::open({.path = dir.file("gate.db"), .max_readers = 3});
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ((*file)->gate().read_limit(), 3u);
    {
        auto read = (*file)->gate().take(Access::Read);
        EXPECT_TRUE((*file)->gate().try_take(Access::Write));
    }
    auto memory = Pool::open({.path = std::nullopt, .max_readers = 3});
    ASSERT_TRUE(memory) << memory.error().to_string();
    EXPECT_EQ((*memory)->gate().read_limit(), 3u);
    auto read = (*memory)->gate().take(Access::Read);
    EXPECT_FALSE((*memory)->gate().try_take(Access::Write));
}

}  // namespace
}  // namespace vantu
