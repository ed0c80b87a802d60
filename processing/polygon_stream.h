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

// The ring sets of an XML reader, one per polygon element in document order, handed to the stream to be built
// into their valid polygons (valid_polygons) a batch of positions at a time. Sets go on only between polygon
// elements, so the slot of an open element stays its own.
class RingSetBatches {
public:
    explicit RingSetBatches(PolygonStream& stream) : stream_(stream) {}

    // A new, empty set at the start of a polygon element; returns its slot.
    std::size_t open_slot() {
        sets_.emplace_back();
        return sets_.size() - 1;
    }
    // The rings of an ended polygon element.
    void fill(std::size_t slot, RingSet rings);
    // With no polygon element open: hands the sets on once they hold a batch's worth of positions.
    void between_polygons();
    // Hands on the rest and gives all polygons in order (PolygonStream::finish).
    PolygonList finish();

private:
    void hand_over();

    PolygonStream& stream_;
    std::vector<RingSet> sets_;
    std::size_t positions_ = 0;
};

}  // namespace tarnquill
