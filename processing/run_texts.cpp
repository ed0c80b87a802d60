#include "processing/run_texts.h"

#include "base/names.h"
#include "base/number_text.h"
#include "base/platform_files.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace tarnquill {
namespace {

constexpr double min_buffer_metres = 1.0;
constexpr double max_buffer_metres = 200.0;

std::string polygons_text(std::int64_t count, const char* kind = "") {
    return group_thousands(count) + kind + (count == 1 ? " polygon" : " polygons");
}

std::string whole_metres(double distance) { return std::to_string(static_cast<long long>(distance)); }

}  // namespace

std::optional<std::string> input_problem(const std::string& path) {
    std::error_code ignored;
    if (!path.empty() && std::filesystem::exists(platform::path_from_utf8(path), ignored)) return std::nullopt;
    return "Please select a valid input file first!";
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
    return {base + "_1m_simplified" + ext, base + "_buffered_" + whole_metres(buffer_dist) + "m" + ext};
}

std::string run_summary(const RunResult& result, const RunOptions& options) {
    std::string text =
        summary_message(result.format->label, result.simplified.path, result.buffered.path,
                        static_cast<long long>(result.distance), result.original_vertices, result.simplified_vertices);
    if (options.ground_metres) text += "\n\u2022 Distances: metres on the ground";
    if (options.max_vertices) {
        const auto cut = [](const WrittenOutput& output, const char* kind) {
            return polygons_text(static_cast<std::int64_t>(output.polygons_cut), kind) + " into " +
                   group_thousands(static_cast<std::int64_t>(output.pieces)) + " pieces";
        };
        text += "\n\u2022 Cut at " + group_thousands(*options.max_vertices) +
                " vertices: " + cut(result.simplified.written, " simplified") + ", " +
                cut(result.buffered.written, " buffered");
    }
    return text;
}

bool over_vertex_limit(const RunResult& result) {
    return result.simplified.written.over_vertex_limit > 0 || result.buffered.written.over_vertex_limit > 0;
}

std::string vertex_limit_warning(const RunResult& result, std::string_view remedy) {
    const std::string limit = group_thousands(*result.format->vertex_limit);
    std::string text = "Some polygons have more than " + limit +
                       " vertices, and the simulator does not display them:\n\n\u2022 Simplified File: " +
                       polygons_text(result.simplified.written.over_vertex_limit);
    if (!result.buffered.path.empty())
        text += "\n\u2022 Buffered File: " + polygons_text(result.buffered.written.over_vertex_limit);
    text += "\n\nTo cut them into pieces of at most " + limit + " vertices, ";
    text += remedy;
    return text;
}

std::string failure_text(const std::exception_ptr& failure) {
    constexpr const char* out_of_memory = "Not enough memory to process this file.";
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    } catch (const std::system_error& e) {
        // A thread that can't be started for want of resources is one that found no memory for its stack.
        return e.code() == std::errc::resource_unavailable_try_again ? out_of_memory : e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown failure.";
    }
}

}  // namespace tarnquill
