#include "base/progress.h"

#include <geos_c.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tarnquill {
namespace {

std::atomic<ProgressWatcher*> current_watcher{nullptr};
std::atomic<std::uint64_t> stage_total{0};
std::atomic<std::uint64_t> stage_done{0};
// The whole percent last told to the watcher.
std::atomic<std::uint64_t> told_percent{0};
// One call to the watcher at a time, and the units it was last told of in this stage (under the lock).
std::mutex telling;
std::uint64_t told_done = 0;

std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

}  // namespace

WatchingProgress::WatchingProgress(ProgressWatcher& watcher) { current_watcher.store(&watcher); }

WatchingProgress::~WatchingProgress() {
    const std::lock_guard<std::mutex> lock(telling);
    current_watcher.store(nullptr);
}

void progress_stage(std::string_view stage, std::uint64_t total) {
    const std::lock_guard<std::mutex> lock(telling);
    stage_total.store(total);
    stage_done.store(0);
    told_percent.store(0);
    told_done = 0;
    if (ProgressWatcher* watcher = current_watcher.load()) watcher->stage_started(stage, total);
}

void progress_advance(std::uint64_t units) {
    stop_if_requested();
    const std::uint64_t done = stage_done.fetch_add(units, std::memory_order_relaxed) + units;
    if (current_watcher.load(std::memory_order_relaxed) == nullptr) return;
    const std::uint64_t total = stage_total.load(std::memory_order_relaxed);
    const std::uint64_t percent = total == 0 ? 100 : done >= total ? 100 : done * 100 / total;
    std::uint64_t told = told_percent.load(std::memory_order_relaxed);
    while (percent > told) {
        if (!told_percent.compare_exchange_weak(told, percent, std::memory_order_relaxed)) continue;
        const std::lock_guard<std::mutex> lock(telling);
        // Read again under the lock, so that what the watcher is told only ever rises: two threads that each
        // passed a percent may find the same count here, and the second then has nothing new to tell.
        const std::uint64_t now = std::min(stage_done.load(std::memory_order_relaxed), total);
        if (now <= told_done) return;
        told_done = now;
        if (ProgressWatcher* watcher = current_watcher.load()) watcher->advanced(now, total);
        return;
    }
}

void request_stop() noexcept { stop.store(true); }

void withdraw_stop_request() noexcept {
    stop.store(false);
    // A GEOS interrupt set for the stop that no call has looked at since would end the next run's first call.
    GEOS_interruptCancel();
}

bool stop_requested() noexcept { return stop.load(std::memory_order_relaxed); }

void stop_if_requested() {
    if (stop_requested()) throw Stopped();
}

}  // namespace tarnquill
