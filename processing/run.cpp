#include "processing/run.h"

#include "base/error.h"
#include "base/platform_memory.h"
#include "processing/format_table.h"
#include "processing/run_steps.h"

#include <cstdint>
#include <optional>

namespace tarnquill {
namespace {

constexpr const char* vertex_limit_title = "Vertex Limit";

void finished(StageObserver* stages, std::string_view stage) {
    if (stages != nullptr) stages->stage_finished(stage);
}

// The format a label names, needed only once there is something to write.
Format output_format(const std::string& label) {
    const std::optional<Format> format = format_of_label(label);
    if (!format) throw Error("Unsupported output format: " + label);
    return *format;
}

// Everything after the input checks; any failure propagates to the one handler in run_simplification.
void process(UiPort& ui, const std::string& path, double buffer_dist, StageObserver* stages,
             const RunOptions& options) {
    const std::string selected_format = ui.read_format();
    const std::string target_ext(ext_map(selected_format));

    ui.set_status("Processing polygons...", Colour::blue);
    ui.flush();

    DataSet polygons_simplified = read_and_simplify(path, options);
    finished(stages, "read, project, simplify");

    const OutputNames names = proposed_output_names(path, selected_format, buffer_dist);
    const std::string pattern = "*" + target_ext;
    const std::string output_path_simp =
        ui.ask_save_path("Save Simplified File As", target_ext, selected_format, pattern, names.simplified);
    if (output_path_simp.empty()) {
        ui.set_status("Cancelled during simplified save.", Colour::gray);
        return;
    }
    // Looked up once there is something to write, as an unknown label fails only then.
    const Format format = output_format(selected_format);
    // Buffering goes on while the simplified output takes its place.
    CommittingOutput committing_simplified(polygons_simplified, true, output_path_simp, format, options,
                                           "Writing simplified");
    finished(stages, "write simplified");

    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    ui.set_status("Creating " + n + "m buffer...", Colour::blue);
    ui.flush();
    BufferedSet polygons_buffered;
    try {
        polygons_buffered = buffer_simplified(polygons_simplified, buffer_dist, format, options);
    } catch (...) {
        // A failure to save the simplified output comes first, as it did before buffering began.
        committing_simplified.wait();
        throw;
    }
    const WrittenOutput simplified = committing_simplified.wait();
    finished(stages, "buffer");

    // What the buffering of a large set freed goes back to the system while the program waits for the answer,
    // and the writing that follows starts from what the set holds. Below some 16 M positions, touching those
    // pages again costs more than they weigh.
    constexpr std::int64_t large_set_positions = std::int64_t{1} << 24;
    if (polygons_buffered.compact.vertices + polygons_buffered.geometries.vertices >= large_set_positions)
        platform::release_kept_memory();

    const std::string output_path_buf =
        ui.ask_save_path("Save " + n + "m Buffered File As", target_ext, selected_format, pattern, names.buffered);
    if (output_path_buf.empty()) {
        ui.set_status("Simplified saved, but buffered save cancelled.", Colour::orange);
        ui.show_warning("Partial Save", "The simplified file was saved, but the buffered file was skipped.");
        if (simplified.over_vertex_limit > 0) {
            ui.show_warning(vertex_limit_title,
                            vertex_limit_warning(simplified.over_vertex_limit, std::nullopt, path, buffer_dist));
        }
        return;
    }
    CommittingOutput committing_buffered(polygons_buffered, output_path_buf, format, options, "Writing buffered");
    const WrittenOutput buffered = committing_buffered.wait();
    finished(stages, "write buffered");

    ui.set_status("Success! Both files saved.", Colour::green);
    ui.show_info("Optimization Complete", run_summary(selected_format, output_path_simp, output_path_buf, buffer_dist,
                                                      polygons_simplified, options, simplified, buffered));
    if (simplified.over_vertex_limit > 0 || buffered.over_vertex_limit > 0) {
        ui.show_warning(vertex_limit_title, vertex_limit_warning(simplified.over_vertex_limit,
                                                                 buffered.over_vertex_limit, path, buffer_dist));
    }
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

void run_simplification(UiPort& ui, StageObserver* stages, const RunOptions& options) {
    const std::string path = ui.read_path();
    if (const std::optional<std::string> problem = input_problem(path)) {
        ui.show_error("Error", *problem);
        return;
    }
    const BufferDistance buffer_dist = read_buffer_distance(ui.read_buffer_text());
    if (!buffer_dist.problem.empty()) {
        ui.show_error("Error", buffer_dist.problem);
        return;
    }

    std::string failure;
    try {
        process(ui, path, buffer_dist.metres, stages, options);
        return;
    } catch (...) {
        failure = failure_text(std::current_exception());
    }
    ui.set_status("Error occurred.", Colour::red);
    ui.show_error("Execution Error", "An error occurred:\n" + failure);
}

}  // namespace tarnquill
