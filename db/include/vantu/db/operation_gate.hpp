#pragma once

// Turns to run operations on one database, shared by every thread of the
// process. An operation takes a turn before it starts and holds it until it
// ends, so that no more operations run at once than the database's
// connections can serve: those that arrive beyond that wait here, in the
// order they arrived and without a time limit, rather than at the connection
// pool, whose waits have one.
//
// A read turn is free while fewer than `read_limit` read turns are held; a
// write turn while no other write turn is held. When one connection serves
// reads and writes alike (`exclusive`), a write turn also waits for every
// read turn to end and later read turns wait behind a waiting write turn;
// otherwise reads and writes queue apart and never wait for each other here.
//
// A turn is held by a thread: the one that took it, or the one it was handed
// to (`Turn::hand_to_this_thread`). A holder of the write turn never waits for
// a turn, nor does a holder of a read turn when the gate is exclusive; a
// holder of a read turn of a gate that is not exclusive may wait for the
// write turn (whose holders never wait for reads). Otherwise a thread that
// holds a turn asks for a second only with `try_take`.
//
// Work that only saves a later caller time (a background index load) runs
// under `GiveUpAtExit`: once the gate's exit begins (`begin_exit`), such a
// thread gets no turn from `take_unless_exiting`, and one waiting for a turn
// stops waiting.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vantu {

class OperationGate {
public:
    enum class Access { Read, Write };

    // A held turn; ending it (or moving a new one in) gives the turn back.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : gate_(other.gate_), access_(other.access_), holder_(other.holder_) {
            other.gate_ = nullptr;
        }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }
        void release();
        // Makes the calling thread the turn's holder, for a turn taken on
        // one thread and used on another.
        void hand_to_this_thread();

    private:
        friend class OperationGate;
        Turn(OperationGate* gate, Access access, std::thread::id holder)
            : gate_(gate), access_(access), holder_(holder) {}
        OperationGate* gate_;
        Access access_;
        std::thread::id holder_;
    };

    // `read_limit` of 0 counts as 1.
    OperationGate(std::size_t read_limit, bool exclusive);
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // Waits, in arrival order and without limit, for a turn.
    Turn take(Access access);
    // As `take`, except that a thread under GiveUpAtExit gets nothing once
    // the exit has begun, even when it is already waiting.
    std::optional<Turn> take_unless_exiting(Access access);
    // From now on the waits of threads under GiveUpAtExit end without a turn.
    void begin_exit();
    bool exiting() const;
    // A turn only when one is free now and nobody waits for one ahead.
    std::optional<Turn> try_take(Access access);

    std::size_t read_limit() const { return read_limit_; }
    bool exclusive() const { return exclusive_; }
    // Whether the calling thread holds a turn that a write turn waits for:
    // the write turn, or a read turn of an exclusive gate. Such a thread must
    // not wait for the write turn, nor for a thread that waits for it.
    bool held_here_against_writes() const;
    // How many threads wait for a turn now.
    std::size_t waiting() const;

private:
    struct Waiter {
        Access access;
        std::thread::id thread;
        bool gives_up = false;  // leaves when the exit begins
        bool granted = false;
        bool given_up = false;
        std::condition_variable woken;
    };

    std::optional<Turn> wait_for_turn(Access access, bool gives_up);

    bool free_for(Access access) const;
    std::deque<Waiter*>& queue_of(Access access);
    void grant_waiting();
    void give_back(Access access, std::thread::id holder);
    void grant(Access access, std::thread::id holder);

    const std::size_t read_limit_;
    const bool exclusive_;
    mutable std::mutex mutex_;
    std::deque<Waiter*> reads_waiting_;
    std::deque<Waiter*> writes_waiting_;  // every waiter when exclusive
    std::size_t reads_held_ = 0;
    std::size_t writes_held_ = 0;
    bool exiting_ = false;
    // Who holds each turn held now.
    std::vector<std::pair<std::thread::id, Access>> holders_;
};

// While it lasts, the calling thread's waits give up when the process exits:
// waits for a turn taken with `take_unless_exiting`, and a pool writer's wait
// for another process's lock (see Pool::begin_exit). Scopes nest.
class GiveUpAtExit {
public:
    GiveUpAtExit();
    ~GiveUpAtExit();
    GiveUpAtExit(const GiveUpAtExit&) = delete;
    GiveUpAtExit& operator=(const GiveUpAtExit&) = delete;
    // Whether the calling thread is under such a scope.
    static bool here();

private:
    bool before_;
};

}  // namespace vantu
