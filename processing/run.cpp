#include "processing/run.h"

#include "base/error.h"
#include "base/names.h"
#include "base/number_text.h"
#include "base/platform.h"
#include "base/progress.h"
#include "processing/data_set.h"
#include "processing/format_table.h"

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

// Everything after the input checks; any failure propagates to the one handler in run_simplification.
void process(UiPort& ui, const std::string& path, double buffer_dist, StageObserver* stages) {
    const std::string selected_format = ui.read_format();
    const std::string target_ext(ext_map(selected_format));

    ui.set_status("Processing polygons...", Colour::blue);
    ui.flush();

    std::error_code unknown_size;
    const std::uintmax_t input_size = std::filesystem::file_size(platform::path_from_utf8(path), unknown_size);
    progress_stage("Reading", unknown_size ? 0 : input_size);
    DataSet polygons_simplified = load_data_set(path, simplify_tolerance_metres);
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
    export_file(polygons_simplified, output_path_simp, format);
    finished(stages, "write simplified");

    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    ui.set_status("Creating " + n + "m buffer...", Colour::blue);
    ui.flush();
    progress_stage("Buffering", polygons_simplified.polygons.size());
    const DataSet polygons_buffered = buffer_data_set(polygons_simplified, buffer_dist);
    polygons_simplified.polygons.clear();
    finished(stages, "buffer");

    const std::string output_path_buf =
        ui.ask_save_path("Save " + n + "m Buffered File As", target_ext, selected_format, pattern, names.buffered);
    if (output_path_buf.empty()) {
        ui.set_status("Simplified saved, but buffered save cancelled.", Colour::orange);
        ui.show_warning("Partial Save", "The simplified file was saved, but the buffered file was skipped.");
        return;
    }
    progress_stage("Writing buffered", polygons_buffered.polygons.size());
    export_file(polygons_buffered, output_path_buf, format);
    finished(stages, "write buffered");

    ui.set_status("Success! Both files saved.", Colour::green);
    ui.show_info("Optimization Complete", summary_message(selected_format, output_path_simp, output_path_buf,
                                                          static_cast<long long>(buffer_dist), orig_v, new_v));
}

}  // namespace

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

void run_simplification(UiPort& ui, StageObserver* stages) {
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
        process(ui, path, buffer_dist.metres, stages);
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
