#include "processing/polygon_stream.h"

#include "processing/parallel.h"

#include <utility>

namespace tarnquill {
namespace {

// Queued batches beyond which the reader waits.
constexpr std::size_t max_queued = 4;

}  // namespace

PolygonStream::PolygonStream(BatchStep step) : step_(std::move(step)) {
    if (worker_count() > 1) consumer_ = std::jthread([this] { consume(); });
}

PolygonStream::~PolygonStream() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

void PolygonStream::work_on(Build& build) {
    PolygonList batch = build();
    if (step_ && !batch.empty()) step_(batch);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Geometry& g : batch) polygons_.push_back(std::move(g));
}

void PolygonStream::add(Build build) {
    if (!consumer_.joinable()) {
        if (failure_) return;
        try {
            work_on(build);
        } catch (...) {
            failure_ = std::current_exception();
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < max_queued; });
    if (failure_) return;
    queue_.push_back(std::move(build));
    lock.unlock();
    changed_.notify_all();
}

void PolygonStream::consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Build build = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        const bool skip = failure_ != nullptr;
        lock.unlock();
        changed_.notify_all();
        std::exception_ptr failure;
        if (!skip) {
            try {
                work_on(build);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // The batch's ring sets go here, on the worker, not on the reader's thread.
        build = nullptr;
        lock.lock();
        if (failure && !failure_) failure_ = failure;
        busy_ = false;
        changed_.notify_all();
    }
}

PolygonList PolygonStream::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    if (failure_) std::rethrow_exception(failure_);
    return std::move(polygons_);
}

void RingSetBatches::fill(std::size_t slot, RingSet rings) {
    for (const Coords& ring : rings) positions_ += ring.size() / 2;
    sets_[slot] = std::move(rings);
}

void RingSetBatches::between_polygons() {
    if (positions_ >= stream_batch_positions) hand_over();
}

PolygonList RingSetBatches::finish() {
    hand_over();
    return stream_.finish();
}

void RingSetBatches::hand_over() {
    stream_.add([taken = std::move(sets_)]() mutable { return valid_polygons(taken); });
    sets_.clear();
    positions_ = 0;
}

}  // namespace tarnquill
