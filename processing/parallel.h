#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace tarnquill {

// How many threads the per-geometry steps use: the hardware threads unless forced. Forcing one thread gives
// the plain sequential run, for tests and for checking that outputs don't depend on the thread count.
unsigned worker_count();
void force_worker_count(unsigned count);  // 0 returns to the hardware threads

// Calls work(i) once for every i in [0, weights.size()) on the worker threads, the calling thread among them,
// heaviest items first so that one huge item doesn't finish last. Returns when every item is done. When items
// fail, the remaining ones are skipped and the failure of the lowest-numbered failed item is rethrown.
void parallel_for(std::span<const std::size_t> weights, const std::function<void(std::size_t)>& work);

// Works through items 0..n-1 a batch at a time, so that only part of a large output is held at once: make(i,
// result) runs on the worker threads for every item of a batch, then use(i, result) on the calling thread for
// each item of the batch, in order. A batch holds items up to batch_weight of summed weight (at least one).
template <class Result, class Make, class Use>
void in_ordered_batches(std::span<const std::size_t> weights, std::size_t batch_weight, Make&& make, Use&& use) {
    std::vector<Result> results;
    std::size_t begin = 0;
    while (begin < weights.size()) {
        std::size_t end = begin;
        std::size_t sum = 0;
        while (end < weights.size() && (end == begin || sum + weights[end] <= batch_weight)) sum += weights[end++];
        results.resize(end - begin);
        parallel_for(weights.subspan(begin, end - begin), [&](std::size_t k) { make(begin + k, results[k]); });
        for (std::size_t k = 0; k < results.size(); ++k) use(begin + k, results[k]);
        begin = end;
    }
}

}  // namespace tarnquill
