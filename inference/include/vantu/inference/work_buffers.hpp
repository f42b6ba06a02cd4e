#pragma once

// Work buffers that the forward passes keep across calls, so that a call of a
// shape seen before makes no large allocation (and pays no page faults for
// memory the C library would map and unmap around it).
//
// A model owns one WorkBufferPool. A call checks a set of buffers out for its
// duration and gives it back at the end; a set is never used by two calls at
// once, so calls from several threads need no further locking. The pool holds
// as many sets as calls have run at the same time, each as large as the
// largest pass it served, except that a set that grew past the limit its
// call named is freed when given back rather than kept.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vantu::kernels {

// One call's buffers of floats, addressed by slot number.
class WorkBuffers {
public:
    // The first n floats of buffer `slot`, grown to n when shorter (never
    // shrunk). The values are whatever the previous user left there.
    std::span<float> floats(std::size_t slot, std::size_t n);
    // Floats held over all slots.
    std::size_t held() const;

private:
    std::vector<std::vector<float>> slots_;
};

class WorkBufferPool {
public:
    WorkBufferPool() = default;
    WorkBufferPool(const WorkBufferPool&) = delete;
    WorkBufferPool& operator=(const WorkBufferPool&) = delete;

    // A set checked out of the pool, given back when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        WorkBuffers& operator*() const { return *set_; }
        WorkBuffers* operator->() const { return set_.get(); }

    private:
        friend class WorkBufferPool;
        Lease(WorkBufferPool& pool, std::unique_ptr<WorkBuffers> set, std::size_t keep_floats)
            : pool_(&pool), set_(std::move(set)), keep_floats_(keep_floats) {}
        WorkBufferPool* pool_;
        std::unique_ptr<WorkBuffers> set_;
        std::size_t keep_floats_;
    };

    // A kept set no other call holds, or a new empty one when none is free;
    // if it then holds more than `keep_floats` floats when the lease ends, it
    // is freed instead of kept.
    Lease take(std::size_t keep_floats);
    // Floats held by the sets at rest in the pool (not those checked out).
    std::size_t kept_floats() const;

private:
    void give_back(std::unique_ptr<WorkBuffers> set, std::size_t keep_floats);

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<WorkBuffers>> free_;
};

}  // namespace vantu::kernels
