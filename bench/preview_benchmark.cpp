// The preview's speed and size on a large set: reads a file through the readers (projected to Web Mercator
// as the run does), simplifies it at 1 m and buffers that by 5 m with GEOS, builds the three display copies,
// then times the first fitted view of the input and 50 pans and 50 zoom steps at several zooms with all
// three layers on, each until every tile of the view is drawn.
//
//   preview_benchmark [--input PATH] [--width N] [--height N] [--seed N]
//
// Run it with `taskset -c 0,1` for the two-core figures.

#include "base/parallel.h"
#include "base/platform_memory.h"
#include "preview/display_layer.h"
#include "preview/tile_renderer.h"
#include "processing/pipeline.h"
#include "processing/simplify.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarnquill;
using namespace tarnquill::preview;
using Clock = std::chrono::steady_clock;

// The input's valid polygons in working coordinates, unsimplified, as the run reads them.
DataSet read_input(const std::string& path) {
    // What goes wrong while reading is gathered in the failures object, and rethrow comes before
    // the data is handed back, so a failure raised there ends in main's catch and no timing is
    // printed for the input.
    StepFailures failures;
    DataSet data = read_step(path, {}, failures);
    failures.rethrow();
    return data;
}

// Elapsed wall time from a steady clock, so work spread over several threads counts by how long it
// lasts, not by the processor time it adds up to.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that doesn't
// fall when memory is freed, so a later reading grows only if the earlier peak was passed.
double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The second field of statm is the resident set in pages, taken as 4096 bytes each: 25,600 pages
// give 100 MB. If the file can't be read the result is 0.
double resident_mb() {
    std::ifstream status("/proc/self/statm");
    long pages = 0, resident = 0;
    status >> pages >> resident;
    return static_cast<double>(resident) * 4096 / (1 << 20);
}

// GEOS counts the closing position of each ring too, so a plain square adds 5. These sums are what
// the bytes a position printed later are divided by.
std::uint64_t positions_of(const PolygonList& polygons) {
    std::uint64_t sum = 0;
    for (const Geometry& g : polygons)
        sum += static_cast<std::uint64_t>(GEOSGetNumCoordinates_r(geos().handle(), g.get()));
    return sum;
}

// Waits for the renderer to finish each view it is shown.
class Drawing {
public:
    Drawing() : renderer_([this] { changed(); }) {}
    TileRenderer& renderer() { return renderer_; }
    // Seconds from asking for the view to its last tile.
    double show(const View& view) {
        // The clock starts before the request, so the time covers whatever the renderer does
        // within the call as well as the wait.
        const Clock::time_point start = Clock::now();
        renderer_.show(view);
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first sleep, so a view finished before the lock was
        // taken isn't waited for. It is tested again at each wake-up, as a change need not mean
        // that the last tile is drawn.
        changed_.wait(lock, [&] { return renderer_.finished(); });
        // The renderer keeps its failure as an exception pointer; rethrowing it here brings it to
        // main's catch instead of timing an incomplete picture.
        if (renderer_.failure()) std::rethrow_exception(renderer_.failure());
        return seconds_since(start);
    }

private:
    // The renderer's callback. Taking the mutex keeps the notification from falling between the
    // waiter's test of finished() and its going to sleep, where it would be lost.
    void changed() {
        const std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    // The mutex and the condition stand before the renderer because its callback uses them:
    // members are built in this order and destroyed in reverse, so both exist for as long as the
    // renderer does.
    std::mutex mutex_;
    std::condition_variable changed_;
    TileRenderer renderer_;
};

struct Spread {
    double median = 0, worst = 0;
};
// Takes a copy, so sorting leaves the caller's times in the order they were measured. The list
// must not be empty. With an even count the upper of the two middle values is the median: of 60
// times, the one at index 30.
Spread spread(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator as the window has it.
    platform::restart_with_huge_page_heap(argv);
    platform::keep_freed_memory_for_reuse();
    std::string input = "nordic_shore.shp";
    int width = 1600, height = 1000;
    unsigned seed = 1;
    // Options come in pairs of name and value. An unknown name is passed over with its value, and
    // a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--input") == 0) input = argv[i + 1];
        if (std::strcmp(argv[i], "--width") == 0) width = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--height") == 0) height = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    try {
        std::printf("%s on %u worker threads, a view of %dx%d\n", input.c_str(), worker_count(), width, height);
        Clock::time_point start = Clock::now();
        DataSet data = read_input(input);
        // A reference into data, which therefore has to live as long as the list is used, to the
        // end of this block.
        const PolygonList& original = data.polygons;
        std::printf("read and projected: %.2f s\n", seconds_since(start));
        start = Clock::now();
        // The result at index i belongs to the input polygon at index i.
        const PolygonList simplified =
            map_each(original, [&](std::size_t i) { return simplify_keeping_topology(original[i].get(), 1.0); });
        std::printf("simplified: %.2f s\n", seconds_since(start));
        start = Clock::now();
        const PolygonList buffered = buffer_polygons(simplified, 5.0, 16, std::nullopt);
        std::printf("buffered: %.2f s\n", seconds_since(start));
        const std::uint64_t counts[] = {positions_of(original), positions_of(simplified), positions_of(buffered)};
        std::printf("positions: input %llu, simplified %llu, buffered %llu\n",
                    static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
                    static_cast<unsigned long long>(counts[2]));
        // Read before any display copy exists, so that the figures printed after the copies show
        // the growth. That growth also takes in what drawing the two views in between leaves in
        // memory.
        const double resident_before = resident_mb(), peak_before = peak_mb();

        // The first view of the input: its copy, then every tile of the fitted view.
        Drawing drawing;
        Scene scene;
        // The copy is timed from an empty builder to its snapshot. Handing over the scene and
        // fitting the view fall between the two measurements and count in neither.
        start = Clock::now();
        LayerBuilder input_builder;
        input_builder.add(std::span<const Geometry>(original), numbered_facts(original.size()));
        scene.layers[0] = input_builder.snapshot();
        const double input_copy = seconds_since(start);
        drawing.renderer().set_scene(scene);
        const View fitted = fitted_view(scene.layers[0]->bounds(), width, height);
        const double first_view = drawing.show(fitted);
        std::printf("input copy %.3f s, its first fitted view %.3f s: %.3f s from the data to the picture\n",
                    input_copy, first_view, input_copy + first_view);

        // The same with the copy made as a run reads, a stretch at a time: once the last stretch is there,
        // its copy and the view remain.
        {
            constexpr std::size_t stretch = 10000;
            LayerBuilder streamed;
            // The facts are made once for the whole list and split at the same places as the
            // polygons, so each polygon stays with its own facts.
            const std::vector<PolygonFacts> facts = numbered_facts(original.size());
            const std::span<const Geometry> all(original);
            std::size_t begin = 0;
            // The strict comparison leaves the last stretch to be timed below, even when the count
            // divides evenly: 25,000 polygons make two stretches here and leave 5,000, while
            // 20,000 make one and leave 10,000.
            for (; begin + stretch < all.size(); begin += stretch) {
                streamed.add(all.subspan(begin, stretch), std::span(facts).subspan(begin, stretch));
            }
            start = Clock::now();
            streamed.add(all.subspan(begin), std::span(facts).subspan(begin));
            Scene streamed_scene;
            streamed_scene.layers[0] = streamed.snapshot();
            const double last_copy = seconds_since(start);
            // The same fitted view is shown again, but for a newly set scene, so its tiles have to
            // be drawn anew and the time compares with the first one.
            drawing.renderer().set_scene(streamed_scene);
            const double view = drawing.show(fitted);
            std::printf("copied as read, %zu polygons a stretch: the last stretch %.3f s, the view %.3f s: %.3f s\n",
                        stretch, last_copy, view, last_copy + view);
        }

        const PolygonList* lists[] = {&original, &simplified, &buffered};
        double copy_seconds[3] = {input_copy, 0, 0};
        // Starts at 1 because the input's copy was built and timed above.
        for (std::size_t k = 1; k < 3; ++k) {
            start = Clock::now();
            LayerBuilder builder;
            builder.add(std::span<const Geometry>(*lists[k]), numbered_facts(lists[k]->size()));
            scene.layers[k] = builder.snapshot();
            copy_seconds[k] = seconds_since(start);
        }
        const double resident_after = resident_mb(), peak_after = peak_mb();
        std::size_t copy_bytes = 0;
        std::uint64_t all_positions = 0;
        const char* names[] = {"input", "simplified", "buffered"};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t bytes = scene.layers[k]->memory_bytes();
            std::size_t levels = 0, level_positions = 0;
            for (const auto& block : scene.layers[k]->blocks()) {
                levels += block->levels.size();
                // Level 0 is left out, so the share printed is what the coarser levels add:
                // 250,000 positions in levels 1 and up, for a list of 1,000,000, print as 0.25.
                for (std::size_t l = 1; l < block->levels.size(); ++l) level_positions += block->levels[l].positions;
            }
            std::printf(
                "%-10s copy %.3f s, %6.1f MB, %.2f bytes a position, %zu blocks, %.1f levels a block, "
                "coarser levels hold %.2f of the positions\n",
                names[k], copy_seconds[k], bytes / 1048576.0, static_cast<double>(bytes) / counts[k],
                scene.layers[k]->blocks().size(), static_cast<double>(levels) / scene.layers[k]->blocks().size(),
                static_cast<double>(level_positions) / counts[k]);
            copy_bytes += bytes;
            all_positions += counts[k];
        }
        std::printf("all copies: %.1f MB, %.2f bytes a position; resident %.0f -> %.0f MB, peak %.0f -> %.0f MB\n",
                    copy_bytes / 1048576.0, static_cast<double>(copy_bytes) / all_positions, resident_before,
                    resident_after, peak_before, peak_after);

        // All three layers: views at several zooms about places with data, each panned and zoomed a step.
        drawing.renderer().set_scene(scene);
        std::printf("fitted view, three layers: %.3f s\n", drawing.show(fitted));
        std::mt19937 random(seed);
        const Layer& places = *scene.layers[0];
        std::vector<double> pans, zooms, views;
        // Subtracted from the fitted zoom, where a smaller number is closer in. 0 keeps the fitted
        // view and its centre.
        for (const int zoom_in : {0, 8, 16, 24, 32, 40}) {
            View view = fitted;
            view.zoom = fitted.zoom - zoom_in;
            if (zoom_in > 0) {
                // The first position of a randomly chosen polygon becomes the centre. It lies on
                // an outline, so even the closest view has something to draw.
                const auto rings =
                    places.rings(std::uniform_int_distribution<std::size_t>(0, places.size() - 1)(random));
                view.centre_x = rings.front()[0];
                view.centre_y = rings.front()[1];
            }
            std::size_t elements = 0;
            // The view's edges are in pixels and become working coordinates by the units per
            // pixel. The top is negated because pixel rows count downwards while y grows upwards.
            const Frame whole{static_cast<double>(view.left()) * view.units_per_pixel(),
                              -static_cast<double>(view.top()) * view.units_per_pixel(), view.units_per_pixel(),
                              view.width, view.height};
            for (const auto& layer : scene.layers) {
                for (const auto& block : layer->blocks()) {
                    const Level& level = block->level_for(view.units_per_pixel());
                    block->query(whole.box(), [&](std::size_t i) {
                        // An element's bytes end where the next one's begin; the last has no next
                        // offset and ends with the level's bytes.
                        const std::uint32_t next = i + 1 < level.offsets.size()
                                                       ? level.offsets[i + 1]
                                                       : static_cast<std::uint32_t>(level.bytes.size());
                        // An estimate that takes three bytes for a position: offsets 300 and 600
                        // give 100 positions. It is made before the view is shown, so it costs the
                        // timings nothing.
                        elements += (next - level.offsets[i]) / 3;
                    });
                }
            }
            std::printf("  about %zu positions drawn at zoom %+d\n", elements, view.zoom);
            views.push_back(drawing.show(view));
            std::uniform_real_distribution<double> angle(0, 6.283185307179586);
            for (int i = 0; i < 10; ++i) {
                const double a = angle(random);
                // Each pan goes the same distance in a random direction, (256, 0) for an angle of
                // 0, and starts from where the last one ended.
                view = dragged(view, QPointF(256 * std::cos(a), 256 * std::sin(a)));
                pans.push_back(drawing.show(view));
            }
            // Every tile of a zoom step is new; the tiles kept from before are dropped too, so that stepping
            // back out doesn't find them.
            for (int i = 0; i < 10; ++i) {
                const QPointF at(std::uniform_real_distribution<double>(0, width)(random),
                                 std::uniform_real_distribution<double>(0, height)(random));
                // The steps alternate between +1 and -1, so the ten of them stay around the zoom
                // under test instead of running away from it.
                view = zoomed_about(view, i % 2 == 0 ? 1 : -1, at);
                drawing.renderer().set_scene(scene);
                zooms.push_back(drawing.show(view));
            }
            std::printf("zoom %+d (%.3g units a pixel): view %.3f s\n", view.zoom, view.units_per_pixel(),
                        views.back());
        }
        // Six zooms with ten pans and ten zoom steps each give 60 times in either list, pooled
        // over all zooms.
        const Spread pan = spread(pans), zoom = spread(zooms);
        std::printf("%zu pans: median %.3f s, worst %.3f s; %zu zoom steps: median %.3f s, worst %.3f s\n", pans.size(),
                    pan.median, pan.worst, zooms.size(), zoom.median, zoom.worst);
        // The peak of the whole process, so reading, simplifying or buffering may have set it
        // rather than the preview.
        std::printf("peak memory %.0f MB\n", peak_mb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
