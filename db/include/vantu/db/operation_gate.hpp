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
// The holder of a turn must not wait for another turn: a thread that holds
// one asks for a second only with `try_take`.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vantu {

class OperationGate {
public:
    enum class Access { Read, Write };

    // A held turn; ending it (or moving a new one in) gives the turn back.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : gate_(other.gate_), access_(other.access_) { other.gate_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }
        void release();

    private:
        friend class OperationGate;
        Turn(OperationGate* gate, Access access) : gate_(gate), access_(access) {}
        OperationGate* gate_;
        Access access_;
    };

    // `read_limit` of 0 counts as 1.
    OperationGate(std::size_t read_limit, bool exclusive);
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // Waits, in arrival order and without limit, for a turn.
    Turn take(Access access);
    // A turn only when one is free now and nobody waits for one ahead.
    std::optional<Turn> try_take(Access access);

    std::size_t read_limit() const { return read_limit_; }
    // How many threads wait for a turn now.
    std::size_t waiting() const;

private:
    struct Waiter {
        Access access;
        bool granted = false;
        std::condition_variable woken;
    };

    bool free_for(Access access) const;
    std::deque<Waiter*>& queue_of(Access access);
    void grant_waiting();
    void give_back(Access access);

    const std::size_t read_limit_;
    const bool exclusive_;
    mutable std::mutex mutex_;
    std::deque<Waiter*> reads_waiting_;
    std::deque<Waiter*> writes_waiting_;  // every waiter when exclusive
    std::size_t reads_held_ = 0;
    std::size_t writes_held_ = 0;
};

}  // namespace vantu
