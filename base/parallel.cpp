#include "base/parallel.h"

#include "base/platform_memory.h"
#include "base/platform_processes.h"
#include "base/progress.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace tarnquill {
namespace {

std::atomic<unsigned> forced_workers{0};

}  // namespace

unsigned worker_count() {
    const unsigned forced = forced_workers.load();
    if (forced != 0) return forced;
    return platform::usable_processors();
}

void force_worker_count(unsigned count) { forced_workers.store(count); }

namespace {

// Helper threads that live as long as the program, so that the GEOS and PROJ contexts each thread makes once
// serve every later step too. One call uses them at a time.
class HelperThreads {
public:
    ~HelperThreads() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.clear();
    }

    // Runs job on `helpers` helper threads and on the calling thread and returns true when all have returned;
    // false, having run nothing, while another call uses them, and in a forked child, which has none of its
    // parent's threads. job must not throw.
    bool try_run(std::size_t helpers, const std::function<void()>& job) {
        const std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock() || platform::process_id() != owner_) return false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (threads_.size() < helpers) {
                const std::size_t index = threads_.size();
                threads_.emplace_back([this, index] { serve(index); });
            }
            job_ = &job;
            wanted_ = helpers;
            finished_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        job();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return finished_ == wanted_; });
        job_ = nullptr;
        return true;
    }

private:
    void serve(std::size_t index) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && index < wanted_); });
            if (stopping_) return;
            seen = generation_;
            const std::function<void()>& job = *job_;
            lock.unlock();
            job();
            lock.lock();
            if (++finished_ == wanted_) done_.notify_one();
        }
    }

    const unsigned long owner_ = platform::process_id();
    std::mutex busy_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t wanted_ = 0;
    std::size_t finished_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

// Runs job on `helpers` threads besides the calling one. Two sets of helpers serve two calls at once (the
// command line simplifies one stretch of a file while it buffers the one before); a call made while both are
// busy (from a third thread, or from inside a work item) gets threads of its own.
void run_on_helpers(std::size_t helpers, const std::function<void()>& job) {
    static HelperThreads sets[2];
    for (HelperThreads& set : sets) {
        if (set.try_run(helpers, job)) return;
    }
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(job);
    job();
}

}  // namespace

// The calling thread's companion, which runs one job at a time.
class Lead {
public:
    Lead() : thread_([this] { serve(); }) {}
    ~Lead() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    // Starts the job, or says no when a job runs already or this process is a forked child.
    bool try_start(std::function<void()>& job) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (job_ || platform::process_id() != owner_) return false;
        job_ = std::move(job);
        changed_.notify_all();
        return true;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !job_; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || job_; });
            if (!job_) return;
            lock.unlock();
            job_();
            lock.lock();
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    const unsigned long owner_ = platform::process_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool stopping_ = false;
    // Last, so that it starts once everything above is in place.
    std::jthread thread_;
};

Alongside::Alongside(std::function<void()> job) {
    Lead& lead = *platform::per_thread([] { return std::make_unique<Lead>(); });
    if (lead.try_start(job)) {
        lead_ = &lead;
    } else {
        own_ = std::jthread(std::move(job));
    }
}

Alongside::~Alongside() {
    if (lead_ != nullptr) lead_->wait();
}

namespace {

// Hands out the items of a parallel_for, heaviest first; see parallel_for for the heavy items' rule. The heavy
// items are the first of the order, the light ones the rest: a thread that may not start a heavy item takes the
// heaviest light one, so that the larger light items run while the set's finished work is still small, and
// the last ones to run beside the heavy items are the lightest.
class HeaviestFirst {
public:
    HeaviestFirst(std::span<const std::size_t> weights, std::size_t one_at_a_time_from)
        : weights_(weights), order_(weights.size()), one_at_a_time_from_(one_at_a_time_from) {
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        // Stable, so equal weights keep list order and the schedule is the same every time.
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
        first_light_ = static_cast<std::size_t>(
            std::partition_point(order_.begin(), order_.end(), [&](std::size_t i) { return heavy(i); }) -
            order_.begin());
        next_light_ = first_light_;
    }

    // The next item, or none when all are handed out; waits while only heavy items are left and none of them
    // fits beside those running.
    std::optional<std::size_t> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const bool light_left = next_light_ < order_.size();
            if (next_heavy_ < first_light_) {
                const std::size_t heaviest = order_[next_heavy_];
                const bool fits = heavy_weight_ + weights_[heaviest] <= heavy_weight_together();
                if (heavy_weight_ == 0 || (!light_left && fits)) {
                    ++next_heavy_;
                    heavy_weight_ += weights_[heaviest];
                    return heaviest;
                }
                if (!light_left) {
                    heavy_done_.wait(lock);
                    continue;
                }
            }
            if (!light_left) return std::nullopt;
            return order_[next_light_++];
        }
    }

    // A heavy item's work freed much of what it took: that goes back to the system before the next one.
    void done(std::size_t item) {
        if (!heavy(item)) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            heavy_weight_ -= weights_[item];
        }
        heavy_done_.notify_all();
        platform::release_kept_memory();
    }

private:
    bool heavy(std::size_t item) const { return weights_[item] >= one_at_a_time_from_; }
    // The heavy items' summed weight that may run at once. Saturates, as one_at_a_time_from may be no limit.
    std::size_t heavy_weight_together() const {
        constexpr std::size_t side_by_side = 8;
        return one_at_a_time_from_ > no_weight_limit / side_by_side ? no_weight_limit
                                                                    : side_by_side * one_at_a_time_from_;
    }

    const std::span<const std::size_t> weights_;
    std::vector<std::size_t> order_;
    std::mutex mutex_;
    std::size_t first_light_ = 0;
    std::size_t next_heavy_ = 0;
    std::size_t next_light_ = 0;
    std::condition_variable heavy_done_;
    std::size_t heavy_weight_ = 0;
    const std::size_t one_at_a_time_from_;
};

}  // namespace

void parallel_for(std::span<const std::size_t> weights, const std::function<void(std::size_t)>& work,
                  std::size_t one_at_a_time_from) {
    const std::size_t count = weights.size();
    if (count == 0) return;
    HeaviestFirst schedule(weights, one_at_a_time_from);

    // Items above the lowest failed one are skipped; those below it still run, since one of them may fail too
    // and its failure is the one a plain run in list order would meet first.
    std::atomic<std::size_t> lowest_failed{count};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    const std::function<void()> drain = [&] {
        for (;;) {
            if (stop_requested()) return;
            const std::optional<std::size_t> next = schedule.take();
            if (!next) return;
            const std::size_t item = *next;
            if (item <= lowest_failed.load(std::memory_order_relaxed)) {
                try {
                    work(item);
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(failure_mutex);
                    if (item < lowest_failed.load(std::memory_order_relaxed)) {
                        lowest_failed.store(item, std::memory_order_relaxed);
                        failure = std::current_exception();
                    }
                }
            }
            schedule.done(item);
        }
    };

    const std::size_t helpers = std::min<std::size_t>(worker_count(), count) - 1;
    if (helpers == 0) {
        drain();
    } else {
        run_on_helpers(helpers, drain);
    }
    stop_if_requested();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnquill
