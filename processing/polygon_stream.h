#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnquill {

// What the run does to each batch of a reader's valid polygons as they come, in file order, with each polygon's
// number in the file: it may replace the batch's geometries (projected, simplified), or leave some out, with
// their numbers, noting why in the stream's losses. It handles its own failures.
using BatchStep = std::function<void(PolygonList& batch, std::vector<std::uint64_t>& numbers)>;

// A feature the stream left out, as whoever shows the input sees it: its number in the file, why, and for an
// invalid polygon (one repair made nothing of too) the polygon as the file gives it with GEOS's reason.
struct LeftOutFeature {
    std::uint64_t number = 0;
    Loss loss = Loss::none;
    Geometry geometry;
    std::string reason;
};
// Sees the features left out of each batch, in file order, on the worker thread after the batch step.
using LeftOutStep = std::function<void(std::vector<LeftOutFeature>& features)>;

// A reader's sink: while the reader reads on, the features it has handed over are built, put to GEOS's validity
// test and passed through the batch step, on the worker threads. An invalid polygon is left out, or with repair
// made valid by GEOS's make-valid (the structure method, its polygonal part kept); what can't be built, tested or
// repaired into a polygon is left out, counted in the losses with its number, and handed to the left-out step
// where there is one (GEOS's reason for an invalid polygon is found only then). Batches are worked on one after
// the other, in the order they were added. With one worker thread everything runs on the reader's thread as it
// adds.
class PolygonStream : public FeatureSink {
public:
    explicit PolygonStream(BatchStep step = {}, bool repair = false, LeftOutStep left_out = {});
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
    // Once finished: the file's number of each polygon finish() gave, and the features left out.
    const std::vector<std::uint64_t>& numbers() const { return numbers_; }
    const FeatureLosses& losses() const { return losses_; }
    // For the batch step, which notes what it leaves out; on the worker thread only.
    FeatureLosses& losses_for_step() { return losses_; }

private:
    void work_on(FeatureBatch& batch);
    void consume();

    BatchStep step_;
    bool repair_;
    LeftOutStep left_out_;
    std::string declared_;
    // On the worker thread, batch by batch: the next number of a feature without one of its own.
    std::uint64_t next_number_ = 1;
    FeatureLosses losses_;
    std::vector<std::uint64_t> numbers_;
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

// A valid polygon made of an invalid one by GEOS's make-valid with the structure method (rings as shells and
// holes, as the file gives them), keeping its polygonal part: a Polygon or MultiPolygon, or null where nothing
// polygonal is left or the result isn't valid.
Geometry repaired(const GEOSGeometry* invalid);

}  // namespace tarnquill
