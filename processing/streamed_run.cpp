#include "processing/streamed_run.h"

#include "base/error.h"
#include "base/platform_memory.h"
#include "base/progress.h"
#include "processing/pipeline.h"
#include "processing/run_texts.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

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

// Simplified polygons on their way to the later steps, with their numbers in the file.
struct Stretch {
    PolygonList polygons;
    std::vector<std::uint64_t> numbers;
};

// The steps after simplification, on a thread of their own, stretch by stretch in file order: writing the
// simplified polygons, buffering them, writing the buffers. shapelib notes what it reports per thread, so an
// output is written and finished on this one thread. A step that fails is skipped, with every later one, for
// the rest of the file; the steps before it go on, as one of them may yet fail on a later stretch and that
// failure is the one a plain run meets first.
class AfterSimplification {
public:
    AfterSimplification(std::array<OutputStream*, 2> outputs, StepFailures& failures, double buffer_dist,
                        const RunOptions& options, const FormatRow& format)
        : outputs_(outputs),
          failures_(failures),
          buffer_dist_(buffer_dist),
          options_(options),
          format_(format),
          worker_([this] { work(); }) {}

    ~AfterSimplification() {
        abandon();
        close();
    }
    AfterSimplification(const AfterSimplification&) = delete;
    AfterSimplification& operator=(const AfterSimplification&) = delete;

    // Queues a stretch in the given coordinates (the same for all); waits while others wait.
    void put(Stretch stretch, const CoordinateSystem& coordinates) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || waiting_.size() < max_waiting_stretches; });
        if (abandoned_) return;
        if (!coordinates_) coordinates_ = coordinates;
        polygons_put_ += stretch.polygons.size();
        waiting_.push_back(std::move(stretch));
        changed_.notify_all();
    }

    // Nothing more will be written: what waits is dropped, and nothing more is done.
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

    std::int64_t buffered_vertices() const { return buffered_vertices_; }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            if (waiting_.empty()) break;
            Stretch stretch = std::move(waiting_.front());
            waiting_.pop_front();
            changed_.notify_all();
            lock.unlock();
            const std::size_t count = stretch.polygons.size();
            work_on(std::move(stretch));
            lock.lock();
            polygons_done_ += count;
        }
        const bool abandoned = abandoned_;
        lock.unlock();
        if (abandoned) return;
        failures_.attempt(Step::write_simplified, [&] { outputs_[0]->finish(); });
        failures_.attempt(Step::write_buffered, [&] { outputs_[1]->finish(); });
    }

    void work_on(Stretch stretch) {
        PolygonList& polygons = stretch.polygons;
        failures_.attempt(Step::write_simplified,
                          [&] { write_step(*outputs_[0], polygons, stretch.numbers, true, *coordinates_); });
        // Before the buffers, so that they are freed while it lives.
        std::optional<platform::PromptHandBack> prompt_hand_back;
        if (std::any_of(polygons.begin(), polygons.end(),
                        [](const Geometry& g) { return positions(g) >= huge_polygon_positions; })) {
            platform::release_kept_memory();
            prompt_hand_back.emplace();
        }
        BufferedSet buffers;
        failures_.attempt(Step::buffer, [&] {
            buffers = buffer_step(polygons, *coordinates_, buffer_dist_, options_, format_);
            buffered_vertices_ += buffers.vertices;
        });
        polygons.clear();
        failures_.attempt(Step::write_buffered,
                          [&] { write_step(*outputs_[1], buffers, stretch.numbers, *coordinates_); });
    }

    const std::array<OutputStream*, 2> outputs_;
    StepFailures& failures_;
    const double buffer_dist_;
    const RunOptions& options_;
    const FormatRow& format_;
    std::int64_t buffered_vertices_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Stretch> waiting_;
    std::optional<CoordinateSystem> coordinates_;
    bool abandoned_ = false;
    bool closed_ = false;
    std::uint64_t polygons_put_ = 0;
    std::uint64_t polygons_done_ = 0;
    // Last, so that it starts once everything above is in place.
    std::jthread worker_;
};

// Makes an output, or keeps why it could not be made as the failure of the step that writes it.
std::optional<OutputStream> opened(const std::string& path, const FormatRow& format, const RunOptions& options,
                                   OutputDisplay display, Step step, StepFailures& failures) {
    std::optional<OutputStream> output;
    failures.attempt(step, [&] { output.emplace(path, format, options, display); });
    return output;
}

}  // namespace

RunResult stream_run(const RunRequest& request, const std::array<std::string, 2>& targets, RunDisplay* display) {
    const BufferDistance distance = read_buffer_distance(request.distance_text);
    if (!distance.problem.empty()) throw Error(distance.problem);
    const FormatRow* format = format_of_label(request.format_label);
    if (format == nullptr) throw Error("Unsupported output format: " + request.format_label);
    const RunOptions& options = request.options;

    StepFailures failures;
    std::optional<OutputStream> simplified =
        opened(targets[0], *format, options, {display, DisplayedSet::simplified}, Step::write_simplified, failures);
    std::optional<OutputStream> buffered =
        opened(targets[1], *format, options, {display, DisplayedSet::buffered}, Step::write_buffered, failures);
    AfterSimplification after({simplified ? &*simplified : nullptr, buffered ? &*buffered : nullptr}, failures,
                              distance.metres, options, *format);

    // On the stream's worker, batch after batch.
    std::optional<CoordinateSystem> coordinates;
    Stretch stretch;
    std::size_t stretch_size = 0;
    DataSet read = read_step(
        request.input, read_settings(options), failures,
        [&](PolygonList& batch, std::vector<std::uint64_t>& numbers, const CoordinateSystem& batch_coordinates) {
            coordinates = batch_coordinates;
            for (Geometry& g : batch) {
                stretch_size += positions(g);
                stretch.polygons.push_back(std::move(g));
            }
            stretch.numbers.insert(stretch.numbers.end(), numbers.begin(), numbers.end());
            batch.clear();
            numbers.clear();
            if (stretch_size >= stretch_positions) {
                after.put(std::move(stretch), *coordinates);
                stretch = Stretch();
                stretch_size = 0;
            }
        },
        display);
    if (failures.skips(Step::simplify)) {
        after.abandon();
    } else {
        if (!stretch.polygons.empty()) after.put(std::move(stretch), *coordinates);
        // Polygons simplified only once the whole file was read.
        if (!read.polygons.empty()) after.put({std::move(read.polygons), std::move(read.numbers)}, read.coordinates);
    }
    progress_stage("Buffering and writing", 3 * after.pending());
    after.close();
    failures.rethrow();
    simplified->commit();
    buffered->commit();

    RunResult run;
    run.outcome = RunResult::Outcome::saved;
    run.input_format = &input_row(request.input);
    run.format = format;
    run.losses = read.losses;
    run.distance = distance.metres;
    run.original_vertices = read.input_vertices;
    run.simplified_vertices = read.vertices;
    run.buffered_vertices = after.buffered_vertices();
    run.simplified = {targets[0], simplified->written()};
    run.buffered = {targets[1], buffered->written()};
    return run;
}

}  // namespace tarnquill
