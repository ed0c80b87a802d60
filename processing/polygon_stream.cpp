/*
 * Takes features from a reader in batches, builds and checks their polygons in parallel, and keeps
 * the valid ones in file order. The reader calls add, a single worker thread takes batches off a
 * bounded queue and runs work_on for each, and finish waits for the queue to drain. Where there is
 * only one worker, no thread is started and add does the work itself. The mutex covers the queue,
 * the flags, the failure and the kept polygons. After a first failure the later batches are
 * dropped unworked, and finish rethrows it.
 */
#include "processing/polygon_stream.h"

#include "base/parallel.h"

#include <memory>

#include <utility>

namespace tarnquill {
namespace {

// Queued batches beyond which the reader waits.
constexpr std::size_t max_queued = 4;

}  // namespace

PolygonStream::PolygonStream(BatchStep step, bool repair, LeftOutStep left_out)
    : step_(std::move(step)), repair_(repair), left_out_(std::move(left_out)) {
    if (worker_count() > 1) consumer_ = std::jthread([this] { consume(); });
}

PolygonStream::~PolygonStream() {
    {
        // Set under the lock, so the worker can't miss it between testing its condition and going
        // to sleep. Batches still queued are abandoned.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

void PolygonStream::work_on(FeatureBatch& batch) {
    std::vector<BuiltFeature> built(batch.weights.size());
    // Of the features left out, what the left-out step is shown of them.
    std::vector<LeftOutFeature> left(left_out_ ? built.size() : 0);
    // Each call writes only slot k of built and left, so no lock is needed and the order of the
    // batch survives.
    parallel_for(batch.weights, [&](std::size_t k) {
        BuiltFeature feature = batch.build(k);
        if (!feature.geometry) {
            if (feature.loss == Loss::none) feature.loss = Loss::no_polygon;
        } else if (!is_valid(feature.geometry.get())) {
            Geometry invalid = std::move(feature.geometry);
            if (repair_) feature.geometry = repaired(invalid.get());
            feature.loss = repair_ && feature.geometry ? Loss::none : repair_ ? Loss::unrepairable : Loss::invalid;
            if (left_out_ && feature.loss != Loss::none) {
                // The reason is read before the geometry moves away on the next statement.
                left[k].reason =
                    std::string(feature.loss == Loss::invalid ? "invalid: " : "invalid, not repairable: ") +
                    invalidity_reason(invalid.get());
                left[k].geometry = std::move(invalid);
            }
        }
        built[k] = std::move(feature);
    });
    PolygonList valid;
    std::vector<std::uint64_t> numbers;
    std::vector<LeftOutFeature> left_out;
    // Back on one thread, so losses are noted and polygons listed in batch order.
    for (std::size_t k = 0; k < built.size(); ++k) {
        // Left-out features use up a number too: with next_number_ at 10 and three features, the
        // second invalid, the kept ones get 10 and 12, and the next batch starts at 13.
        const std::uint64_t number = batch.numbers.empty() ? next_number_ + k : batch.numbers[k];
        if (built[k].geometry) {
            valid.push_back(std::move(built[k].geometry));
            numbers.push_back(number);
            continue;
        }
        losses_.note(built[k].loss, number);
        if (left_out_) {
            left[k].number = number;
            left[k].loss = built[k].loss;
            left_out.push_back(std::move(left[k]));
        }
    }
    if (batch.numbers.empty()) next_number_ += built.size();
    // Runs without the lock, so the reader can go on queueing meanwhile. What the step leaves in
    // the two lists is added to the stream's own below.
    if (step_ && !valid.empty()) step_(valid, numbers);
    if (!left_out.empty()) left_out_(left_out);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Geometry& g : valid) polygons_.push_back(std::move(g));
    numbers_.insert(numbers_.end(), numbers.begin(), numbers.end());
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
    // This wait can't hang after a failure, because the worker goes on emptying the queue.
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
        // Set under the same lock as the pop; otherwise finish could see an empty queue while this
        // batch was still unworked.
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
        // Lets the batches already queued finish first. If one of them failed, finish throws that
        // failure in place of the reader's.
        finish();
        throw;
    }
    return finish();
}

PolygonList read_valid_polygons(const std::function<void(FeatureSink& sink)>& reader) {
    return PolygonStream().read(reader);
}

namespace {

// The polygonal members of a geometry make-valid gave, as one Polygon or MultiPolygon; null for none.
Geometry polygonal_part(Geometry g) {
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g.get());
    if (type == GEOS_POLYGON || type == GEOS_MULTIPOLYGON)
        return GEOSisEmpty_r(h, g.get()) == 1 ? nullptr : std::move(g);
    if (type != GEOS_GEOMETRYCOLLECTION) return nullptr;
    std::vector<Geometry> polygons;
    for (int i = 0, n = GEOSGetNumGeometries_r(h, g.get()); i < n; ++i) {
        const GEOSGeometry* member = GEOSGetGeometryN_r(h, g.get(), i);
        const int member_type = GEOSGeomTypeId_r(h, member);
        if (GEOSisEmpty_r(h, member) == 1) continue;
        if (member_type == GEOS_POLYGON) {
            // Cloned because the collection owns its members and frees them with g.
            polygons.push_back(adopt(GEOSGeom_clone_r(h, member), "Copying a polygon"));
        } else if (member_type == GEOS_MULTIPOLYGON) {
            // Flattened, since a MultiPolygon holds only polygons: a line, a polygon and a
            // MultiPolygon of two give three members.
            for (int j = 0, m = GEOSGetNumGeometries_r(h, member); j < m; ++j)
                polygons.push_back(adopt(GEOSGeom_clone_r(h, GEOSGetGeometryN_r(h, member, j)), "Copying a polygon"));
        }
    }
    if (polygons.empty()) return nullptr;
    if (polygons.size() == 1) return std::move(polygons.front());
    return make_collection(GEOS_MULTIPOLYGON, std::move(polygons));
}

struct MakeValidParamsDeleter {
    void operator()(GEOSMakeValidParams* params) const {
        GEOSMakeValidParams_destroy_r(geos().handle_for_freeing(), params);
    }
};

}  // namespace

Geometry repaired(const GEOSGeometry* invalid) {
    GEOSContextHandle_t h = geos().handle();
    const std::unique_ptr<GEOSMakeValidParams, MakeValidParamsDeleter> params(GEOSMakeValidParams_create_r(h));
    if (!params) geos().fail("Repairing a polygon");
    // With keep-collapsed at 0, parts that shrink to lines or points are dropped, so a wholly
    // collapsed polygon ends as null.
    if (GEOSMakeValidParams_setMethod_r(h, params.get(), GEOS_MAKE_VALID_STRUCTURE) == 0 ||
        GEOSMakeValidParams_setKeepCollapsed_r(h, params.get(), 0) == 0) {
        geos().fail("Repairing a polygon");
    }
    Geometry polygonal =
        polygonal_part(adopt(GEOSMakeValidWithParams_r(h, invalid, params.get()), "Repairing a polygon"));
    // Checked again because members gathered from a collection may not form a valid MultiPolygon
    // together. Null makes work_on count the feature as unrepairable.
    if (!polygonal || !is_valid(polygonal.get())) return nullptr;
    return polygonal;
}

}  // namespace tarnquill
