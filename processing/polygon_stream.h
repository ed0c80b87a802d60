#pragma once

#include "processing/geometry.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnquill {

// What the run does to each batch of a reader's valid polygons as they come, in file order: it may replace the
// batch's geometries (projected, simplified). It handles its own failures.
using BatchStep = std::function<void(PolygonList& batch)>;

// Readers read on while the polygons they have read so far are built, tested and passed through the batch step
// on the worker threads. Batches are built and stepped one after the other, in the order they were added.
// With one worker thread everything runs on the reader's thread as it adds.
class PolygonStream {
public:
    // Builds one batch of polygons, in file order; may throw.
    using Build = std::function<PolygonList()>;

    explicit PolygonStream(BatchStep step);
    // Stops after the batch being worked on, if any.
    ~PolygonStream();
    PolygonStream(const PolygonStream&) = delete;
    PolygonStream& operator=(const PolygonStream&) = delete;

    // Queues a batch; waits while several are queued already, so that the reader stays only a little ahead.
    // After a build failure, later batches are dropped.
    void add(Build build);
    // Queues ring sets to be built into their valid polygons (valid_polygons); leaves `sets` empty.
    void add_ring_sets(std::vector<RingSet>& sets);
    // Waits for every batch and gives all polygons in order, or rethrows the first build failure.
    PolygonList finish();

private:
    void work_on(Build& build);
    void consume();

    BatchStep step_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Build> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    PolygonList polygons_;
    // Last, so that it starts once everything above is in place.
    std::jthread consumer_;
};

// Readers hand batches of about this many positions to the stream.
inline constexpr std::size_t stream_batch_positions = 1 << 17;

}  // namespace tarnquill
