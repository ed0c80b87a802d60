#include "processing/streamed_run.h"

#include "base/platform_files.h"
#include "base/platform_memory.h"
#include "base/progress.h"
#include "processing/polygon_stream.h"
#include "processing/projection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnquill {
namespace {

constexpr double simplify_tolerance_metres = 1.0;

// The simplified polygons go on in stretches of about this many positions, at most this many waiting: enough
// work per stretch to keep both cores busy, little enough to hold its buffers (about five times its positions)
// without the memory growing with the file.
constexpr std::size_t stretch_positions = 1 << 17;
constexpr std::size_t max_waiting_stretches = 1;

// GEOS's buffer of a polygon this large takes hundreds of MB in small pieces. The memory that earlier stretches
// freed goes back to the system before it starts, and what it frees itself goes back promptly until its
// buffers are written, so that its peak doesn't grow with what came before it.
constexpr std::size_t huge_polygon_positions = 1 << 18;

std::size_t positions(const Geometry& polygon) {
    return static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), polygon.get()), 0));
}

// The steps after simplification, in the order a plain run takes them.
enum Step : std::size_t { writing_simplified, buffering, writing_buffered, step_count };

// The steps after simplification, on a thread of their own, stretch by stretch in file order: writing the
// simplified polygons, buffering them, writing the buffers. shapelib notes what it reports per thread, so an
// output is written and finished on this one thread. A step that fails is skipped, with every later one, for
// the rest of the file; the steps before it go on, as one of them may yet fail on a later stretch and that
// failure is the one a plain run meets first.
class AfterSimplification {
public:
    AfterSimplification(std::array<OutputStream*, 2> outputs, std::array<std::exception_ptr, step_count> failures,
                        double buffer_dist, const RunOptions& options)
        : outputs_(outputs),
          failures_(std::move(failures)),
          buffer_dist_(buffer_dist),
          options_(options),
          worker_([this] { work(); }) {}

    ~AfterSimplification() {
        abandon();
        close();
    }
    AfterSimplification(const AfterSimplification&) = delete;
    AfterSimplification& operator=(const AfterSimplification&) = delete;

    // Queues a stretch in the given coordinates (the same for all); waits while others wait.
    void put(PolygonList stretch, const CoordinateSystem& coordinates) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || waiting_.size() < max_waiting_stretches; });
        if (abandoned_) return;
        if (!coordinates_) coordinates_ = coordinates;
        polygons_put_ += stretch.size();
        waiting_.push_back(std::move(stretch));
        changed_.notify_all();
    }

    // The steps before failed: what waits is dropped, and nothing more is done.
    void abandon() {
        const std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
        waiting_.clear();
        changed_.notify_all();
    }

    // Polygons queued and not yet through every step.
    std::uint64_t pending() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return polygons_put_ - polygons_done_;
    }

    // No more stretches: returns once all are through and the outputs finished.
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    // After close: the failure of the earliest step that failed.
    void rethrow_failure() const {
        for (const std::exception_ptr& failure : failures_) {
            if (failure) std::rethrow_exception(failure);
        }
    }

    std::int64_t buffered_vertices() const { return buffered_vertices_; }

private:
    bool skips(Step step) const {
        for (std::size_t s = 0; s <= step; ++s) {
            if (failures_[s]) return true;
        }
        return abandoned_.load();
    }

    template <class Work>
    void attempt(Step step, const Work& work) {
        if (skips(step)) return;
        try {
            work();
        } catch (...) {
            failures_[step] = std::current_exception();
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            if (waiting_.empty()) break;
            PolygonList stretch = std::move(waiting_.front());
            waiting_.pop_front();
            changed_.notify_all();
            lock.unlock();
            const std::size_t count = stretch.size();
            work_on(std::move(stretch));
            lock.lock();
            polygons_done_ += count;
        }
        lock.unlock();
        attempt(writing_simplified, [&] { outputs_[0]->finish(); });
        attempt(writing_buffered, [&] { outputs_[1]->finish(); });
    }

    void work_on(PolygonList stretch) {
        attempt(writing_simplified, [&] { outputs_[0]->write(stretch, true, *coordinates_); });
        // Before the buffers, so that they are freed while it lives.
        std::optional<platform::PromptHandBack> prompt_hand_back;
        PolygonList buffers;
        if (std::any_of(stretch.begin(), stretch.end(),
                        [](const Geometry& g) { return positions(g) >= huge_polygon_positions; })) {
            platform::release_kept_memory();
            prompt_hand_back.emplace();
        }
        attempt(buffering, [&] {
            if (options_.ground_metres && !ground_) ground_.emplace(*coordinates_);
            buffers = buffer_polygons(stretch, buffer_dist_, options_.arc_segments, ground_);
            buffered_vertices_ += buffer_vertices(buffers);
        });
        stretch.clear();
        attempt(writing_buffered, [&] { outputs_[1]->write(buffers, false, *coordinates_); });
    }

    const std::array<OutputStream*, 2> outputs_;
    // Written by the worker alone once it runs.
    std::array<std::exception_ptr, step_count> failures_;
    const double buffer_dist_;
    const RunOptions& options_;
    std::optional<GroundScale> ground_;
    std::int64_t buffered_vertices_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PolygonList> waiting_;
    std::optional<CoordinateSystem> coordinates_;
    std::atomic<bool> abandoned_{false};
    bool closed_ = false;
    std::uint64_t polygons_put_ = 0;
    std::uint64_t polygons_done_ = 0;
    // Last, so that it starts once everything above is in place.
    std::jthread worker_;
};

// Makes an output, or keeps why it could not be made as the failure of the step that writes it.
std::optional<OutputStream> opened(const std::string& path, Format format, const RunOptions& options,
                                   std::exception_ptr& failure) {
    try {
        return std::optional<OutputStream>(std::in_place, path, format, options.max_vertices);
    } catch (...) {
        failure = std::current_exception();
        return std::nullopt;
    }
}

}  // namespace

StreamedRun stream_run(const std::string& input, const std::array<std::string, 2>& targets, Format format,
                       double buffer_dist, const RunOptions& options) {
    std::error_code unknown_size;
    const std::uintmax_t input_size = std::filesystem::file_size(platform::path_from_utf8(input), unknown_size);
    progress_stage("Reading", unknown_size ? 0 : input_size);
    const FormatRow& reader = input_row(input);

    std::array<std::exception_ptr, step_count> open_failures;
    std::optional<OutputStream> simplified = opened(targets[0], format, options, open_failures[writing_simplified]);
    std::optional<OutputStream> buffered = opened(targets[1], format, options, open_failures[writing_buffered]);
    AfterSimplification after({simplified ? &*simplified : nullptr, buffered ? &*buffered : nullptr}, open_failures,
                              buffer_dist, options);

    BatchPreparation preparation;
    preparation.simplify_tolerance = simplify_tolerance_metres;
    preparation.unit = options.ground_metres ? DistanceUnit::ground_metres : DistanceUnit::coordinate_units;
    // On the stream's worker, batch after batch.
    std::size_t valid_polygons = 0;
    const PolygonStream* source = nullptr;
    std::optional<CoordinateSystem> coordinates;
    PolygonList stretch;
    std::size_t stretch_size = 0;
    PolygonStream stream([&](PolygonList& batch) {
        valid_polygons += batch.size();
        preparation.step(batch);
        if (preparation.failed()) {
            after.abandon();
            return;
        }
        // Left in the stream, which then holds the whole file.
        if (preparation.defers_simplification()) return;
        // The file declares its system before any batch.
        if (!coordinates) coordinates = preparation.coordinates(source->declared_coordinate_system());
        for (Geometry& g : batch) {
            stretch_size += positions(g);
            stretch.push_back(std::move(g));
        }
        batch.clear();
        if (stretch_size >= stretch_positions) {
            after.put(std::move(stretch), *coordinates);
            stretch = PolygonList();
            stretch_size = 0;
        }
    });
    source = &stream;

    std::exception_ptr read_failure;
    std::exception_ptr deferred_failure;
    PolygonList held;
    try {
        held = stream.read([&](FeatureSink& sink) { reader.read(input, sink); });
    } catch (...) {
        read_failure = std::current_exception();
    }
    if (read_failure || valid_polygons == 0 || preparation.failed()) {
        after.abandon();
    } else if (preparation.defers_simplification()) {
        try {
            const CoordinateSystem declared = preparation.coordinates(stream.declared_coordinate_system());
            preparation.simplify_deferred(held, declared);
            after.put(std::move(held), declared);
        } catch (...) {
            deferred_failure = std::current_exception();
            after.abandon();
        }
    } else if (!stretch.empty()) {
        after.put(std::move(stretch), *coordinates);
    }
    progress_stage("Buffering and writing", 3 * after.pending());
    after.close();

    if (read_failure) std::rethrow_exception(read_failure);
    if (valid_polygons == 0) throw Error(no_valid_polygons);
    preparation.rethrow_failure();
    if (deferred_failure) std::rethrow_exception(deferred_failure);
    after.rethrow_failure();
    simplified->commit();
    buffered->commit();

    StreamedRun run;
    run.simplified.input_vertices = preparation.input_vertices;
    run.simplified.vertices = preparation.vertices;
    run.simplified_written = simplified->written();
    run.buffered_written = buffered->written();
    return run;
}

}  // namespace tarnquill
