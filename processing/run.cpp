#include "processing/run.h"

#include "base/error.h"
#include "base/names.h"
#include "base/number_text.h"
#include "base/platform.h"
#include "base/progress.h"
#include "processing/cut.h"
#include "processing/data_set.h"
#include "processing/format_table.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tarnquill {
namespace {

constexpr double simplify_tolerance_metres = 1.0;
constexpr double min_buffer_metres = 1.0;
constexpr double max_buffer_metres = 200.0;
constexpr const char* out_of_memory = "Not enough memory to process this file.";
constexpr const char* vertex_limit_title = "Vertex Limit";

bool path_exists(const std::string& path) {
    std::error_code ignored;
    return !path.empty() && std::filesystem::exists(platform::path_from_utf8(path), ignored);
}

void finished(StageObserver* stages, std::string_view stage) {
    if (stages != nullptr) stages->stage_finished(stage);
}

// The format a label names, needed only once there is something to write.
Format output_format(const std::string& label) {
    const std::optional<Format> format = format_of_label(label);
    if (!format) throw Error("Unsupported output format: " + label);
    return *format;
}

// What one output holds as it was written.
struct WrittenOutput {
    // Polygons over the simulator's limit, in an FSData output.
    std::int64_t over_vertex_limit = 0;
    std::size_t polygons_cut = 0;
    std::size_t pieces = 0;
};

std::int64_t polygons_over_simulator_limit(const PolygonList& polygons) {
    std::int64_t over = 0;
    for (const Geometry& g : polygons) {
        if (written_vertices(g.get(), WrittenPart::outline) > simulator_vertex_limit) ++over;
    }
    return over;
}

// Writes the set, its polygons first cut to the vertex limit when one is asked. A set whose polygons are not
// kept hands them to the cut instead of a copy.
WrittenOutput write_output(DataSet& data, bool keep_polygons, const std::string& path, Format format,
                           const RunOptions& options) {
    WrittenOutput written;
    const WrittenPart part = format == Format::shapefile ? WrittenPart::whole : WrittenPart::outline;
    const DataSet* out = &data;
    DataSet cut;
    if (options.max_vertices) {
        CutPolygons pieces = keep_polygons ? cut_to_vertex_limit(data.polygons, *options.max_vertices, part)
                                           : cut_to_vertex_limit(std::move(data.polygons), *options.max_vertices, part);
        written.polygons_cut = pieces.polygons_cut;
        written.pieces = pieces.pieces;
        cut.polygons = std::move(pieces.polygons);
        cut.coordinates = data.coordinates;
        out = &cut;
    }
    export_file(*out, path, format);
    if (format == Format::fsdata_xml) written.over_vertex_limit = polygons_over_simulator_limit(out->polygons);
    return written;
}

std::string shortest_text(double value) {
    char text[32];
    const auto [end, ignored] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

std::string polygons_text(std::int64_t count, const char* kind = "") {
    return group_thousands(count) + kind + (count == 1 ? " polygon" : " polygons");
}

// The summary's lines for what the command line asked beyond the window's run.
std::string option_notes(const RunOptions& options, const WrittenOutput& simplified, const WrittenOutput& buffered) {
    std::string notes;
    if (options.ground_metres) notes += "\n\u2022 Distances: metres on the ground";
    if (options.max_vertices) {
        const auto cut = [](const WrittenOutput& output, const char* kind) {
            return polygons_text(static_cast<std::int64_t>(output.polygons_cut), kind) + " into " +
                   group_thousands(static_cast<std::int64_t>(output.pieces)) + " pieces";
        };
        notes += "\n\u2022 Cut at " + group_thousands(*options.max_vertices) +
                 " vertices: " + cut(simplified, " simplified") + ", " + cut(buffered, " buffered");
    }
    return notes;
}

// Everything after the input checks; any failure propagates to the one handler in run_simplification.
void process(UiPort& ui, const std::string& path, double buffer_dist, StageObserver* stages,
             const RunOptions& options) {
    const std::string selected_format = ui.read_format();
    const std::string target_ext(ext_map(selected_format));
    const DistanceUnit unit = options.ground_metres ? DistanceUnit::ground_metres : DistanceUnit::coordinate_units;

    ui.set_status("Processing polygons...", Colour::blue);
    ui.flush();

    std::error_code unknown_size;
    const std::uintmax_t input_size = std::filesystem::file_size(platform::path_from_utf8(path), unknown_size);
    progress_stage("Reading", unknown_size ? 0 : input_size);
    DataSet polygons_simplified = load_data_set(path, simplify_tolerance_metres, unit);
    const std::int64_t orig_v = polygons_simplified.input_vertices;
    const std::int64_t new_v = polygons_simplified.vertices;
    finished(stages, "read, project, simplify");

    const OutputNames names = proposed_output_names(path, selected_format, buffer_dist);
    const std::string pattern = "*" + target_ext;
    const std::string output_path_simp =
        ui.ask_save_path("Save Simplified File As", target_ext, selected_format, pattern, names.simplified);
    if (output_path_simp.empty()) {
        ui.set_status("Cancelled during simplified save.", Colour::gray);
        return;
    }
    progress_stage("Writing simplified", polygons_simplified.polygons.size());
    // Looked up once there is something to write, as an unknown label fails only then.
    const Format format = output_format(selected_format);
    const WrittenOutput simplified = write_output(polygons_simplified, true, output_path_simp, format, options);
    finished(stages, "write simplified");

    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    ui.set_status("Creating " + n + "m buffer...", Colour::blue);
    ui.flush();
    progress_stage("Buffering", polygons_simplified.polygons.size());
    DataSet polygons_buffered = buffer_data_set(polygons_simplified, buffer_dist, options.arc_segments, unit);
    polygons_simplified.polygons.clear();
    finished(stages, "buffer");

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
    progress_stage("Writing buffered", polygons_buffered.polygons.size());
    const WrittenOutput buffered = write_output(polygons_buffered, false, output_path_buf, format, options);
    finished(stages, "write buffered");

    ui.set_status("Success! Both files saved.", Colour::green);
    ui.show_info("Optimization Complete", summary_message(selected_format, output_path_simp, output_path_buf,
                                                          static_cast<long long>(buffer_dist), orig_v, new_v) +
                                              option_notes(options, simplified, buffered));
    if (simplified.over_vertex_limit > 0 || buffered.over_vertex_limit > 0) {
        ui.show_warning(vertex_limit_title, vertex_limit_warning(simplified.over_vertex_limit,
                                                                 buffered.over_vertex_limit, path, buffer_dist));
    }
}

}  // namespace

std::string vertex_limit_warning(std::int64_t simplified_over, std::optional<std::int64_t> buffered_over,
                                 const std::string& input_path, double buffer_dist) {
    const std::string limit = group_thousands(simulator_vertex_limit);
    std::string text = "Some polygons have more than " + limit +
                       " vertices, and the simulator does not display them:\n\n\u2022 Simplified File: " +
                       polygons_text(simplified_over);
    if (buffered_over) text += "\n\u2022 Buffered File: " + polygons_text(*buffered_over);
    text += "\n\nTo cut them into pieces of at most " + limit +
            " vertices, run the command line:\n   tarnquill-cli --format xml --distance " + shortest_text(buffer_dist) +
            " --max-vertices " + std::to_string(simulator_vertex_limit) + " \"" + input_path + "\"";
    return text;
}

BufferDistance read_buffer_distance(const std::string& text) {
    const std::optional<double> metres = parse_number_text(text);
    if (!metres) return {0.0, "Please enter a valid numeric buffer distance."};
    if (!(*metres >= min_buffer_metres && *metres <= max_buffer_metres)) {
        return {0.0, "Buffer distance must be between 1 and 200 meters."};
    }
    return {*metres, {}};
}

OutputNames proposed_output_names(const std::string& input_path, std::string_view format_label, double buffer_dist) {
    const std::string base(base_name(input_path));
    const std::string ext(ext_map(format_label));
    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    return {base + "_1m_simplified" + ext, base + "_buffered_" + n + "m" + ext};
}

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
    if (!path_exists(path)) {
        ui.show_error("Error", "Please select a valid input file first!");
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
    } catch (const std::bad_alloc&) {
        failure = out_of_memory;
    } catch (const std::system_error& e) {
        // A thread that can't be started for want of resources is one that found no memory for its stack.
        failure = e.code() == std::errc::resource_unavailable_try_again ? out_of_memory : e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown failure.";
    }
    ui.set_status("Error occurred.", Colour::red);
    ui.show_error("Execution Error", "An error occurred:\n" + failure);
}

}  // namespace tarnquill
