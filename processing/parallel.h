#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace tarnquill {

// How many threads the per-geometry steps use: the hardware threads unless forced. Forcing one thread gives
// the plain sequential run, for tests and for checking that outputs don't depend on the thread count.
unsigned worker_count();
void force_worker_count(unsigned count);  // 0 returns to the hardware threads

// Calls work(i) once for every i in [0, weights.size()) on the worker threads, the calling thread among them,
// heaviest items first so that one huge item doesn't finish last. Returns when every item is done. When items
// fail, the remaining ones are skipped and the failure of the lowest-numbered failed item is rethrown.
void parallel_for(std::span<const std::size_t> weights, const std::function<void(std::size_t)>& work);

}  // namespace tarnquill
