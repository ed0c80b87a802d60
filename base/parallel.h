#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnquill {

// How many threads the per-geometry steps use: the processors the process may run on unless forced. Forcing one thread
// gives the plain sequential run, for tests and for checking that outputs don't depend on the thread count.
unsigned worker_count();
void force_worker_count(unsigned count);  // 0 returns to the processors

// Calls work(i) once for every i in [0, weights.size()) on the worker threads, the calling thread among them,
// heaviest items first so that one huge item doesn't finish last. Returns when every item is done. When an item
// fails, the items numbered above it are skipped, those below it still run, and the failure of the
// lowest-numbered failed item is rethrown: the one a plain run in list order meets, whatever the thread count.
//
// Items of at least one_at_a_time_from weight are for work whose memory grows with the item (GEOS's buffer):
// no two of them run at once while lighter items are left, as a thread that would start a second one takes the
// heaviest lighter item left instead. Once only such items are left they run side by side again, as many at
// once as weigh eight times one_at_a_time_from together (one alone however heavy): the threads beyond wait.
// What such an item's work freed goes back to the system when it is done.
inline constexpr std::size_t no_weight_limit = static_cast<std::size_t>(-1);
void parallel_for(std::span<const std::size_t> weights, const std::function<void(std::size_t)>& work,
                  std::size_t one_at_a_time_from = no_weight_limit);

// Runs a job on a thread of its own while the calling thread goes on; the object's end waits for the job to end.
// The thread is the calling thread's own, kept for its later jobs, so that what a job sets up for its thread
// (GEOS and PROJ contexts, which take the database's lookups) is set up once rather than for every call; a job
// started while that thread is busy, or in a forked child, gets a new thread. job must not throw.
class Alongside {
public:
    explicit Alongside(std::function<void()> job);
    ~Alongside();
    Alongside(const Alongside&) = delete;
    Alongside& operator=(const Alongside&) = delete;

private:
    class Lead* lead_ = nullptr;
    std::jthread own_;
};

// Works through items 0..n-1 a batch at a time, so that only part of a large output is held at once: make(i,
// result) runs on the worker threads for every item of a batch, then use(i, result) on the calling thread for
// each item of the batch, in order, while the worker threads make the batches after it, up to two ahead. A
// result comes to make as an earlier batch left it (or new), so that buffers in it serve again. A batch holds
// items up to batch_weight of summed weight (at least one). One thread leads the making of every batch (the
// calling thread's Alongside), so whatever a worker thread sets up for itself is set up once. When making or
// using fails, what follows is skipped and the earliest failure rethrown.
template <class Result, class Make, class Use>
void in_ordered_batches(std::span<const std::size_t> weights, std::size_t batch_weight, Make&& make, Use&& use) {
    std::vector<std::size_t> bounds{0};
    for (std::size_t sum = 0, i = 0; i < weights.size(); ++i) {
        if (i > bounds.back() && sum + weights[i] > batch_weight) {
            bounds.push_back(i);
            sum = 0;
        }
        sum += weights[i];
    }
    if (!weights.empty()) bounds.push_back(weights.size());
    const std::size_t batches = bounds.size() - 1;
    constexpr std::size_t slot_count = 3;
    std::vector<Result> results[slot_count];
    // A slot keeps the results of its longest batch: a shorter one leaves those past its end for later batches.
    const auto make_batch = [&](std::size_t b) {
        const std::size_t begin = bounds[b];
        const std::size_t count = bounds[b + 1] - begin;
        std::vector<Result>& batch = results[b % slot_count];
        if (batch.size() < count) batch.resize(count);
        parallel_for(weights.subspan(begin, count), [&](std::size_t k) { make(begin + k, batch[k]); });
    };
    const auto use_batch = [&](std::size_t b) {
        std::vector<Result>& batch = results[b % slot_count];
        for (std::size_t k = 0; k < bounds[b + 1] - bounds[b]; ++k) use(bounds[b] + k, batch[k]);
    };
    // With one worker thread everything stays on the calling thread.
    if (worker_count() <= 1 || batches <= 1) {
        for (std::size_t b = 0; b < batches; ++b) {
            make_batch(b);
            use_batch(b);
        }
        return;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t made = 0;
    std::size_t used = 0;
    bool stopped = false;  // the calling thread has stopped using
    std::exception_ptr make_failure;
    {
        const Alongside maker([&] {
            for (std::size_t b = 0; b < batches; ++b) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stopped || b < used + slot_count; });
                    if (stopped) return;
                }
                try {
                    make_batch(b);
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    make_failure = std::current_exception();
                    changed.notify_all();
                    return;
                }
                const std::lock_guard<std::mutex> lock(mutex);
                made = b + 1;
                changed.notify_all();
            }
        });
        const auto stop = [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            changed.notify_all();
        };
        for (std::size_t b = 0; b < batches; ++b) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return made > b || make_failure; });
                if (made <= b) break;
            }
            try {
                use_batch(b);
            } catch (...) {
                stop();
                throw;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            used = b + 1;
            changed.notify_all();
        }
    }
    if (make_failure) std::rethrow_exception(make_failure);
}

// Formats items 0..n-1 into text on the worker threads and hands the text to write(text) in item order, on the
// calling thread while the next stretch of items is being formatted. format(i, text) appends item i's text.
// Neighbouring items are formatted together in pieces of about a 32nd of batch_weight, and the pieces go
// through in_ordered_batches, whose results (the pieces' texts) keep their buffers from batch to batch.
template <class Format, class Write>
void format_in_order(std::span<const std::size_t> weights, std::size_t batch_weight, Format&& format, Write&& write) {
    const std::size_t piece_weight = std::max<std::size_t>(1, batch_weight / 32);
    std::vector<std::size_t> piece_begins, piece_weights;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (piece_weights.empty() || (piece_weights.back() != 0 && piece_weights.back() + weights[i] > piece_weight)) {
            piece_begins.push_back(i);
            piece_weights.push_back(0);
        }
        piece_weights.back() += weights[i];
    }
    piece_begins.push_back(weights.size());
    in_ordered_batches<std::string>(
        piece_weights, batch_weight,
        [&](std::size_t k, std::string& text) {
            text.clear();
            for (std::size_t i = piece_begins[k]; i < piece_begins[k + 1]; ++i) format(i, text);
        },
        [&](std::size_t, const std::string& text) { write(std::string_view(text)); });
}

}  // namespace tarnquill
