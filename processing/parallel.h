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

// Formats items 0..n-1 into text on the worker threads and hands the text to write(text) in item order, on
// another thread while the next stretch of items is being formatted. format(i, text) appends item i's text.
// Items go in batches of batch_weight summed weight, each batch in pieces of neighbouring items; the pieces'
// buffers are kept from batch to batch, so memory stays at about two batches' text and is reused, not
// fetched anew. When formatting or writing fails, what follows is skipped and the earliest failure rethrown.
template <class Format, class Write>
void format_in_order(std::span<const std::size_t> weights, std::size_t batch_weight, Format&& format, Write&& write) {
    constexpr std::size_t pieces_per_batch = 32;
    const std::size_t piece_weight = std::max<std::size_t>(1, batch_weight / pieces_per_batch);

    struct Piece {
        std::size_t begin = 0, end = 0, weight = 0;
        std::string text;
    };
    // The pieces of the next batch from item begin on; returns where the batch ends.
    const auto plan = [&](std::size_t begin, std::vector<Piece>& pieces, std::size_t& used) {
        used = 0;
        std::size_t batch = 0;
        while (begin < weights.size() && (batch == 0 || batch + weights[begin] <= batch_weight)) {
            if (used == pieces.size()) pieces.emplace_back();
            Piece& piece = pieces[used++];
            piece.begin = begin;
            piece.weight = 0;
            while (begin < weights.size() && (piece.weight == 0 || piece.weight + weights[begin] <= piece_weight) &&
                   (batch == 0 || batch + weights[begin] <= batch_weight)) {
                piece.weight += weights[begin];
                batch += weights[begin];
                ++begin;
            }
            piece.end = begin;
        }
        return begin;
    };
    const auto make = [&](std::vector<Piece>& pieces, std::size_t used) {
        std::vector<std::size_t> piece_weights(used);
        for (std::size_t k = 0; k < used; ++k) piece_weights[k] = pieces[k].weight;
        parallel_for(piece_weights, [&](std::size_t k) {
            Piece& piece = pieces[k];
            piece.text.clear();
            for (std::size_t i = piece.begin; i < piece.end; ++i) format(i, piece.text);
        });
    };
    const auto write_all = [&](const std::vector<Piece>& pieces, std::size_t used) {
        for (std::size_t k = 0; k < used; ++k) write(std::string_view(pieces[k].text));
    };

    std::vector<Piece> ready, next;
    std::size_t ready_used = 0, next_used = 0;
    std::size_t begin = plan(0, ready, ready_used);
    make(ready, ready_used);
    // With one worker thread everything stays on the calling thread.
    const bool overlap = worker_count() > 1;
    while (begin < weights.size()) {
        const std::size_t end = plan(begin, next, next_used);
        if (!overlap) {
            write_all(ready, ready_used);
            make(next, next_used);
            std::swap(ready, next);
            ready_used = next_used;
            begin = end;
            continue;
        }
        std::exception_ptr write_failure;
        std::jthread writer([&] {
            try {
                write_all(ready, ready_used);
            } catch (...) {
                write_failure = std::current_exception();
            }
        });
        std::exception_ptr format_failure;
        try {
            make(next, next_used);
        } catch (...) {
            format_failure = std::current_exception();
        }
        writer.join();
        if (write_failure) std::rethrow_exception(write_failure);
        if (format_failure) std::rethrow_exception(format_failure);
        std::swap(ready, next);
        ready_used = next_used;
        begin = end;
    }
    write_all(ready, ready_used);
}

}  // namespace tarnquill
