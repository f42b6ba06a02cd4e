/*
 * Hands out turns for reads and writes: up to a limit of reads at once and one write, with reads
 * and writes also shutting each other out in exclusive mode. Callers queue in order of arrival,
 * and whoever frees a turn grants it to the next waiter under the mutex before waking it. A Turn
 * gives itself back through a plain pointer, so the gate must outlive it. Once exit begins,
 * waiters that agreed to give up leave without a turn.
 */
#include "vantu/db/operation_gate.hpp"

#include <algorithm>
#include <utility>

namespace vantu {

namespace {
thread_local bool t_gate_gives_up_at_exit = false;
}  // namespace

// Keeps the earlier value so that scopes nest; the flag is per thread, so a scope must end on the
// thread that began it.
GiveUpAtExit::GiveUpAtExit() : before_(std::exchange(t_gate_gives_up_at_exit, true)) {}
GiveUpAtExit::~GiveUpAtExit() { t_gate_gives_up_at_exit = before_; }
bool GiveUpAtExit::here() { return t_gate_gives_up_at_exit; }

OperationGate::Turn& OperationGate::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = other.gate_;
        access_ = other.access_;
        holder_ = other.holder_;
        // Leaves the source empty, so the turn is given back once.
        other.gate_ = nullptr;
    }
    return *this;
}

void OperationGate::Turn::release() {
    if (gate_ == nullptr) return;
    gate_->give_back(access_, holder_);
    gate_ = nullptr;
}

void OperationGate::Turn::hand_to_this_thread() {
    if (gate_ == nullptr) return;
    const std::thread::id here = std::this_thread::get_id();
    std::lock_guard lock(gate_->mutex_);
    // Renames one entry only, since a thread may hold several equal turns. Without this,
    // held_here_against_writes() would still answer for the old thread.
    for (auto& [thread, access] : gate_->holders_) {
        if (thread == holder_ && access == access_) {
            thread = here;
            break;
        }
    }
    holder_ = here;
}

// A limit of 0 becomes 1, or reads would wait forever.
OperationGate::OperationGate(std::size_t read_limit, bool exclusive)
    : read_limit_(std::max<std::size_t>(read_limit, 1)), exclusive_(exclusive) {}

bool OperationGate::free_for(Access access) const {
    if (access == Access::Read) return reads_held_ < read_limit_ && !(exclusive_ && writes_held_ > 0);
    return writes_held_ == 0 && !(exclusive_ && reads_held_ > 0);
}

// In exclusive mode both kinds share one queue, so reads cannot overtake a write: with a read held
// and a write waiting, a new read lines up behind the write.
std::deque<OperationGate::Waiter*>& OperationGate::queue_of(Access access) {
    return access == Access::Read && !exclusive_ ? reads_waiting_ : writes_waiting_;
}

// Hands turns to the first waiters of each queue for as long as they are
// free; called with the mutex held whenever a turn is given back or asked for.
void OperationGate::grant_waiting() {
    for (std::deque<Waiter*>* queue : {&reads_waiting_, &writes_waiting_}) {
        while (!queue->empty() && free_for(queue->front()->access)) {
            Waiter* w = queue->front();
            queue->pop_front();
            grant(w->access, w->thread);
            w->granted = true;
            w->woken.notify_one();
        }
    }
}

OperationGate::Turn OperationGate::take(Access access) { return *wait_for_turn(access, false); }

std::optional<OperationGate::Turn> OperationGate::take_unless_exiting(Access access) {
    return wait_for_turn(access, GiveUpAtExit::here());
}

std::optional<OperationGate::Turn> OperationGate::wait_for_turn(Access access, bool gives_up) {
    std::unique_lock lock(mutex_);
    if (gives_up && exiting_) return std::nullopt;
    Waiter me{access, std::this_thread::get_id(), gives_up};
    queue_of(access).push_back(&me);
    grant_waiting();
    // If the turn was free, grant_waiting() has already set granted and this returns without
    // sleeping. The waiter lives on this stack, and leaves its queue before either flag lets the
    // wait end.
    me.woken.wait(lock, [&] { return me.granted || me.given_up; });
    if (!me.granted) return std::nullopt;
    return Turn(this, access, me.thread);
}

void OperationGate::begin_exit() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    for (std::deque<Waiter*>* queue : {&reads_waiting_, &writes_waiting_}) {
        std::erase_if(*queue, [](Waiter* w) {
            if (!w->gives_up) return false;
            w->given_up = true;
            w->woken.notify_one();
            return true;
        });
    }
    grant_waiting();  // those behind the ones that left may go now
}

bool OperationGate::exiting() const {
    std::lock_guard lock(mutex_);
    return exiting_;
}

std::optional<OperationGate::Turn> OperationGate::try_take(Access access) {
    std::lock_guard lock(mutex_);
    // Refuses while others wait in the same queue, even if a turn is free, to keep their order.
    if (!queue_of(access).empty() || !free_for(access)) return std::nullopt;
    const std::thread::id here = std::this_thread::get_id();
    grant(access, here);
    return Turn(this, access, here);
}

std::size_t OperationGate::waiting() const {
    std::lock_guard lock(mutex_);
    return reads_waiting_.size() + writes_waiting_.size();
}

// True if asking for a write turn here would wait on this thread's own turn.
bool OperationGate::held_here_against_writes() const {
    const std::thread::id here = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    return std::any_of(holders_.begin(), holders_.end(), [&](const auto& held) {
        return held.first == here && (held.second == Access::Write || exclusive_);
    });
}

// Called with the mutex held.
void OperationGate::grant(Access access, std::thread::id holder) {
    (access == Access::Read ? reads_held_ : writes_held_) += 1;
    holders_.emplace_back(holder, access);
}

void OperationGate::give_back(Access access, std::thread::id holder) {
    std::lock_guard lock(mutex_);
    (access == Access::Read ? reads_held_ : writes_held_) -= 1;
    const auto held = std::find(holders_.begin(), holders_.end(), std::pair{holder, access});
    if (held != holders_.end()) holders_.erase(held);
    grant_waiting();
}

}  // namespace vantu
