#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnquill {

// What the run does to each batch of a reader's valid polygons as they come, in file order: it may replace the
// batch's geometries (projected, simplified). It handles its own failures.
using BatchStep = std::function<void(PolygonList& batch)>;

// A reader's sink: while the reader reads on, the features it has handed over are built, put to GEOS's validity
// test (the invalid ones and those without a geometry are left out) and passed through the batch step, on the
// worker threads. Batches are worked on one after the other, in the order they were added. With one worker
// thread everything runs on the reader's thread as it adds.
class PolygonStream : public FeatureSink {
public:
    explicit PolygonStream(BatchStep step = {});
    // Stops after the batch being worked on, if any.
    ~PolygonStream() override;
    PolygonStream(const PolygonStream&) = delete;
    PolygonStream& operator=(const PolygonStream&) = delete;

    // Queues a batch; waits while several are queued already, so that the reader stays only a little ahead.
    // After a build failure, later batches are dropped.
    void add(FeatureBatch batch) override;
    void declare_coordinate_system(std::string definition) override { declared_ = std::move(definition); }
    // Waits for every batch and gives all valid polygons in order, or rethrows the first build failure.
    PolygonList finish();
    // Runs the reader into this stream and gives what finish() gives. A reader's failure counts after the
    // failures of the features it handed on before it failed, as in a plain reading that builds each feature as
    // it comes.
    PolygonList read(const std::function<void(FeatureSink& sink)>& reader);
    // What the file said about its coordinate system; empty when it said nothing.
    const std::string& declared_coordinate_system() const { return declared_; }

private:
    void work_on(FeatureBatch& batch);
    void consume();

    BatchStep step_;
    std::string declared_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FeatureBatch> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    PolygonList polygons_;
    // Last, so that it starts once everything above is in place.
    std::jthread consumer_;
};

// The valid polygons a reader gives, in file order, through a stream of their own.
PolygonList read_valid_polygons(const std::function<void(FeatureSink& sink)>& reader);

}  // namespace tarnquill
