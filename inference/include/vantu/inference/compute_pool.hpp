#pragma once

// The process-wide pool of threads that the forward passes spread their
// matrix products and attention over. A call hands out the tasks of one loop
// and takes part in them itself, so any number of threads may call at once:
// each call finishes whether or not the pool's workers are free.

#include <cstddef>
#include <functional>

namespace vantu::compute {

// Threads that one loop is spread over, the calling thread included: the
// value set last, else one per processor this process may run on.
std::size_t threads();

// Sets the thread count for later loops; 0 means one per processor. Workers
// beyond the new count stay idle.
void set_threads(std::size_t count);

// Runs task(i) for every i below `count`, each exactly once, and returns when
// all have finished. With one thread, or one task, everything runs on the
// calling thread in order. Tasks must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace vantu::compute
