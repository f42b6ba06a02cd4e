/*
 * Reusable float scratch memory, with a pool that hands whole sets of buffers to callers. A lease
 * owns its set while in use, and its destructor returns the set to the free list or lets it be
 * freed, depending on its size. The lock guards only that list, so a leased set is used without
 * locking.
 */
#include "vantu/inference/work_buffers.hpp"

namespace vantu::kernels {

std::span<float> WorkBuffers::floats(std::size_t slot, std::size_t n) {
    // Growing slots_ moves the vectors but not their heap blocks, so spans of other slots stay
    // valid.
    if (slots_.size() <= slot) slots_.resize(slot + 1);
    std::vector<float>& buffer = slots_[slot];
    if (buffer.size() < n) {
        // The old values are not needed: free them before taking the larger block.
        buffer = std::vector<float>();
        buffer.resize(n);
    }
    // A reused buffer still holds earlier values; callers must write before reading.
    return std::span<float>(buffer).first(n);
}

std::size_t WorkBuffers::held() const {
    std::size_t total = 0;
    for (const std::vector<float>& buffer : slots_) total += buffer.size();
    return total;
}

WorkBufferPool::Lease::~Lease() {
    if (set_) pool_->give_back(std::move(set_), keep_floats_);
}

WorkBufferPool::Lease WorkBufferPool::take(std::size_t keep_floats) {
    {
        std::lock_guard lock(lock_);
        if (!free_.empty()) {
            std::unique_ptr<WorkBuffers> set = std::move(free_.back());
            free_.pop_back();
            return Lease(*this, std::move(set), keep_floats);
        }
    }
    return Lease(*this, std::make_unique<WorkBuffers>(), keep_floats);
}

std::size_t WorkBufferPool::kept_floats() const {
    std::lock_guard lock(lock_);
    std::size_t total = 0;
    for (const auto& set : free_) total += set->held();
    return total;
}

void WorkBufferPool::give_back(std::unique_ptr<WorkBuffers> set, std::size_t keep_floats) {
    // A set above the limit is destroyed on return, so one huge request does not pin its memory.
    if (set->held() > keep_floats) return;
    std::lock_guard lock(lock_);
    free_.push_back(std::move(set));
}

}  // namespace vantu::kernels
