#include "processing/run.h"

#include "processing/error.h"
#include "processing/format_table.h"
#include "processing/geometry_rules.h"
#include "processing/names.h"
#include "processing/number_text.h"
#include "processing/platform.h"
#include "processing/projection.h"
#include "processing/simplify.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>

namespace tarnquill {
namespace {

constexpr double simplify_tolerance_metres = 1.0;
constexpr double min_buffer_metres = 1.0;
constexpr double max_buffer_metres = 200.0;

std::int64_t total_vertices(const PolygonList& polygons) {
    std::int64_t total = 0;
    for (const Geometry& g : polygons) total += fn_vertex_count(g.get());
    return total;
}

bool path_exists(const std::string& path) {
    std::error_code ignored;
    return !path.empty() && std::filesystem::exists(platform::path_from_utf8(path), ignored);
}

void finished(StageObserver* stages, std::string_view stage) {
    if (stages != nullptr) stages->stage_finished(stage);
}

// The steps that go geometry by geometry up to simplification, done on each batch of polygons while the reader
// reads on. Failures are kept and reported once the whole file has been read, as a plain run that goes step
// by step over the whole list meets them: the reader's own first, then the projection's, the count's and the
// simplifier's, each for its earliest polygon.
struct Preparation {
    bool decided = false;
    bool projected = false;
    std::size_t polygons_before = 0;
    std::int64_t orig_v = 0;
    std::int64_t new_v = 0;
    std::exception_ptr projection_failure;
    std::exception_ptr count_failure;
    std::exception_ptr simplify_failure;

    void step(PolygonList& batch) {
        const std::size_t first = polygons_before;
        polygons_before += batch.size();
        if (projection_failure) return;
        if (!decided) {
            // The first polygon of the file decides for all of them.
            projected = is_projected(bounds_of(batch.front().get()));
            decided = true;
        }
        if (!projected) {
            try {
                batch = project_polygons(batch, Direction::lon_lat_to_web_mercator, first);
            } catch (...) {
                projection_failure = std::current_exception();
                return;
            }
        }
        if (count_failure) return;
        try {
            orig_v += total_vertices(batch);
        } catch (...) {
            count_failure = std::current_exception();
            return;
        }
        if (simplify_failure) return;
        try {
            // Each projected geometry is handed over: those that keep every vertex travel on as they are.
            batch = map_each(batch, [&](std::size_t i) {
                return simplify_keeping_topology(std::move(batch[i]), simplify_tolerance_metres);
            });
            new_v += total_vertices(batch);
        } catch (...) {
            simplify_failure = std::current_exception();
        }
    }

    void rethrow_failure() const {
        for (const std::exception_ptr& failure : {projection_failure, count_failure, simplify_failure}) {
            if (failure) std::rethrow_exception(failure);
        }
    }
};

// Everything after the input checks; any failure propagates to the one handler in run_simplification.
void process(UiPort& ui, const std::string& path, double buffer_dist, StageObserver* stages) {
    const std::string selected_format = ui.read_format();
    const std::string target_ext(ext_map(selected_format));

    ui.set_status("Processing polygons...", Colour::blue);
    ui.flush();

    Preparation preparation;
    PolygonList polygons_simplified = load_spatial_data(path, [&](PolygonList& batch) { preparation.step(batch); });
    preparation.rethrow_failure();
    const std::int64_t orig_v = preparation.orig_v;
    const std::int64_t new_v = preparation.new_v;
    finished(stages, "read, project, simplify");

    const std::string base(base_name(path));
    const std::string pattern = "*" + target_ext;
    const std::string output_path_simp = ui.ask_save_path("Save Simplified File As", target_ext, selected_format,
                                                          pattern, base + "_1m_simplified" + target_ext);
    if (output_path_simp.empty()) {
        ui.set_status("Cancelled during simplified save.", Colour::gray);
        return;
    }
    export_file(polygons_simplified, output_path_simp, selected_format, false);
    finished(stages, "write simplified");

    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    ui.set_status("Creating " + n + "m buffer...", Colour::blue);
    ui.flush();
    const PolygonList polygons_buffered = map_each(
        polygons_simplified, [&](std::size_t i) { return buffer_outward(polygons_simplified[i].get(), buffer_dist); });
    polygons_simplified.clear();
    finished(stages, "buffer");

    const std::string output_path_buf =
        ui.ask_save_path("Save " + n + "m Buffered File As", target_ext, selected_format, pattern,
                         base + "_buffered_" + n + "m" + target_ext);
    if (output_path_buf.empty()) {
        ui.set_status("Simplified saved, but buffered save cancelled.", Colour::orange);
        ui.show_warning("Partial Save", "The simplified file was saved, but the buffered file was skipped.");
        return;
    }
    export_file(polygons_buffered, output_path_buf, selected_format, false);
    finished(stages, "write buffered");

    ui.set_status("Success! Both files saved.", Colour::green);
    ui.show_info("Optimization Complete", summary_message(selected_format, output_path_simp, output_path_buf,
                                                          static_cast<long long>(buffer_dist), orig_v, new_v));
}

}  // namespace

const char* colour_name(Colour colour) {
    switch (colour) {
        case Colour::gray: return "gray";
        case Colour::blue: return "blue";
        case Colour::orange: return "orange";
        case Colour::green: return "green";
        case Colour::red: return "red";
    }
    return "unknown";
}

void run_simplification(UiPort& ui, StageObserver* stages) {
    const std::string path = ui.read_path();
    if (!path_exists(path)) {
        ui.show_error("Error", "Please select a valid input file first!");
        return;
    }
    const std::optional<double> buffer_dist = parse_number_text(ui.read_buffer_text());
    if (!buffer_dist) {
        ui.show_error("Error", "Please enter a valid numeric buffer distance.");
        return;
    }
    if (!(*buffer_dist >= min_buffer_metres && *buffer_dist <= max_buffer_metres)) {
        ui.show_error("Error", "Buffer distance must be between 1 and 200 meters.");
        return;
    }

    std::string failure;
    try {
        process(ui, path, *buffer_dist, stages);
        return;
    } catch (const std::bad_alloc&) {
        failure = "Not enough memory to process this file.";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown failure.";
    }
    ui.set_status("Error occurred.", Colour::red);
    ui.show_error("Execution Error", "An error occurred:\n" + failure);
}

}  // namespace tarnquill
