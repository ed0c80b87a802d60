/*
 * Runs weighted items on several threads that draw from one shared queue. The order is fixed
 * first; then the caller and its helpers each take the next slot until none is left or an item has
 * failed. The helpers are joined before the failure is examined, so no work outlives the call.
 */
#include "processing/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace tarnquill {
namespace {

std::atomic<unsigned> forced_workers{0};

}  // namespace

unsigned worker_count() {
    const unsigned forced = forced_workers.load();
    if (forced != 0) return forced;
    // The library may report 0 when it can't tell; parallel_for subtracts one from this count, so
    // it must be at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void force_worker_count(unsigned count) { forced_workers.store(count); }

void parallel_for(std::span<const std::size_t> weights, const std::function<void(std::size_t)>& work) {
    const std::size_t count = weights.size();
    if (count == 0) return;
    // Maps queue slots to items: weights 5, 9, 5 give the order 1, 0, 2.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so equal weights keep list order and the schedule is the same every time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    // Starts past the last index, so the first failure is accepted whatever its item.
    std::size_t failed_item = count;
    std::exception_ptr failure;

    const auto drain = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= count) return;
            const std::size_t item = order[at];
            try {
                work(item);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                // Items already running when another fails still finish and may fail too, hence
                // the comparison.
                if (item < failed_item) {
                    failed_item = item;
                    failure = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };

    // The caller works as well: 8 workers and 3 items make 2 helpers.
    const std::size_t helpers = std::min<std::size_t>(worker_count(), count) - 1;
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(drain);
    drain();
    // Joins the helpers, after which failure can be read without the mutex.
    threads.clear();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnquill
