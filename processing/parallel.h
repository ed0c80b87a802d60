#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
// each item of the batch, in order, while the worker threads make the next batch. A batch holds items up to
// batch_weight of summed weight (at least one). When making or using fails, what follows is skipped and the
// earliest failure rethrown.
template <class Result, class Make, class Use>
void in_ordered_batches(std::span<const std::size_t> weights, std::size_t batch_weight, Make&& make, Use&& use) {
    const auto batch_end = [&](std::size_t begin) {
        std::size_t end = begin;
        std::size_t sum = 0;
        while (end < weights.size() && (end == begin || sum + weights[end] <= batch_weight)) sum += weights[end++];
        return end;
    };
    const auto make_batch = [&](std::size_t begin, std::size_t end, std::vector<Result>& results) {
        results.resize(end - begin);
        parallel_for(weights.subspan(begin, end - begin), [&](std::size_t k) { make(begin + k, results[k]); });
    };
    // With one worker thread everything stays on the calling thread.
    const bool overlap = worker_count() > 1;
    std::vector<Result> ready, next;
    std::size_t begin = 0;
    std::size_t end = batch_end(0);
    if (begin < end) make_batch(begin, end, ready);
    while (begin < end) {
        const std::size_t next_end = batch_end(end);
        std::exception_ptr make_failure;
        {
            std::jthread maker;
            if (overlap && end < next_end) {
                maker = std::jthread([&] {
                    try {
                        make_batch(end, next_end, next);
                    } catch (...) {
                        make_failure = std::current_exception();
                    }
                });
            }
            for (std::size_t k = 0; k < ready.size(); ++k) use(begin + k, ready[k]);
        }
        if (make_failure) std::rethrow_exception(make_failure);
        if (!overlap && end < next_end) make_batch(end, next_end, next);
        std::swap(ready, next);
        begin = end;
        end = next_end;
    }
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
