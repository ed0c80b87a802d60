#include "processing/polygon_stream.h"

#include "base/parallel.h"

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

void PolygonStream::work_on(FeatureBatch& batch) {
    PolygonList built(batch.weights.size());
    parallel_for(batch.weights, [&](std::size_t k) {
        Geometry g = batch.build(k);
        if (g && is_valid(g.get())) built[k] = std::move(g);
    });
    PolygonList valid;
    for (Geometry& g : built) {
        if (g) valid.push_back(std::move(g));
    }
    if (step_ && !valid.empty()) step_(valid);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Geometry& g : valid) polygons_.push_back(std::move(g));
}

void PolygonStream::add(FeatureBatch batch) {
    if (!consumer_.joinable()) {
        if (failure_) return;
        try {
            work_on(batch);
        } catch (...) {
            failure_ = std::current_exception();
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < max_queued; });
    if (failure_) return;
    queue_.push_back(std::move(batch));
    lock.unlock();
    changed_.notify_all();
}

void PolygonStream::consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        FeatureBatch batch = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        const bool skip = failure_ != nullptr;
        lock.unlock();
        changed_.notify_all();
        std::exception_ptr failure;
        if (!skip) {
            try {
                work_on(batch);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // What the batch holds of the file goes here, on the worker, not on the reader's thread.
        batch = FeatureBatch();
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

PolygonList PolygonStream::read(const std::function<void(FeatureSink& sink)>& reader) {
    try {
        reader(*this);
    } catch (...) {
        finish();
        throw;
    }
    return finish();
}

PolygonList read_valid_polygons(const std::function<void(FeatureSink& sink)>& reader) {
    return PolygonStream().read(reader);
}

}  // namespace tarnquill
