/*
 * Turns an input path into a simplified set, grows that set into a buffered one, and writes each
 * to a file whose commit runs on a second thread. Polygons are handed along and released on the
 * way, so order matters: the simplified set has to be written, with its polygons kept, before
 * buffer_simplified uses them up. After that run_summary needs just its vertex totals. The steps
 * throw when they fail, and failure_text turns a caught exception into a message.
 */
#include "processing/run_steps.h"

#include "base/error.h"
#include "base/names.h"
#include "base/number_text.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "processing/output_stream.h"

#include <charconv>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

namespace tarnquill {
namespace {

constexpr double simplify_tolerance_metres = 1.0;
constexpr double min_buffer_metres = 1.0;
constexpr double max_buffer_metres = 200.0;

DistanceUnit unit_of(const RunOptions& options) {
    return options.ground_metres ? DistanceUnit::ground_metres : DistanceUnit::coordinate_units;
}

// The shortest digits that read back as the same double, whatever the locale: 12.5 gives "12.5"
// and 50 gives "50". The result is not null-terminated, so the string is built from the end
// pointer; 32 characters are enough for any double in this form.
std::string shortest_text(double value) {
    char text[32];
    const auto [end, ignored] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

// The kind brings its own leading space: 1 with " simplified" gives "1 simplified polygon".
std::string polygons_text(std::int64_t count, const char* kind = "") {
    return group_thousands(count) + kind + (count == 1 ? " polygon" : " polygons");
}

}  // namespace

std::optional<std::string> input_problem(const std::string& path) {
    std::error_code ignored;
    // The error_code overload makes a path that can't be examined count as missing instead of
    // throwing. A directory exists too and passes this check.
    if (!path.empty() && std::filesystem::exists(platform::path_from_utf8(path), ignored)) return std::nullopt;
    return "Please select a valid input file first!";
}

BufferDistance read_buffer_distance(const std::string& text) {
    const std::optional<double> metres = parse_number_text(text);
    if (!metres) return {0.0, "Please enter a valid numeric buffer distance."};
    // Both ends are allowed. The test is written as a negated "inside" so that a NaN, for which
    // every comparison is false, is refused as well.
    if (!(*metres >= min_buffer_metres && *metres <= max_buffer_metres)) {
        return {0.0, "Buffer distance must be between 1 and 200 meters."};
    }
    return {*metres, {}};
}

OutputNames proposed_output_names(const std::string& input_path, std::string_view format_label, double buffer_dist) {
    const std::string base(base_name(input_path));
    const std::string ext(ext_map(format_label));
    // The cast drops the fraction, so 12.7 proposes a name with "12m".
    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    return {base + "_1m_simplified" + ext, base + "_buffered_" + n + "m" + ext};
}

DataSet read_and_simplify(const std::string& path, const RunOptions& options) {
    std::error_code unknown_size;
    const std::uintmax_t input_size = std::filesystem::file_size(platform::path_from_utf8(path), unknown_size);
    // On failure file_size returns the largest possible value, which would make a senseless total,
    // so an unknown size is reported as 0 and the read goes ahead.
    progress_stage("Reading", unknown_size ? 0 : input_size);
    return load_data_set(path, simplify_tolerance_metres, unit_of(options));
}

// Fills one member of the result and leaves the other empty; the writing constructor picks its
// path by that. The caller can't count on simplified.polygons afterwards.
BufferedSet buffer_simplified(DataSet& simplified, double buffer_dist, Format format, const RunOptions& options) {
    progress_stage("Buffering", simplified.polygons.size());
    BufferedSet buffered;
    if (format == Format::shapefile) {
        buffered.geometries = buffer_data_set(simplified, buffer_dist, options.arc_segments, unit_of(options));
        simplified.polygons.clear();
    } else {
        buffered.compact = buffer_compactly(simplified, buffer_dist, options.arc_segments, unit_of(options));
    }
    return buffered;
}

CommittingOutput::CommittingOutput(DataSet& data, bool keep_polygons, const std::string& path, Format format,
                                   const RunOptions& options, std::string_view stage) {
    // The total is taken before the write, which may hand the polygons away when keep_polygons is
    // false. Pass true when the set is still to be buffered.
    progress_stage(stage, data.polygons.size());
    out_.emplace(path, format, options.max_vertices);
    out_->write(data.polygons, keep_polygons, data.coordinates);
    commit_aside();
}

CommittingOutput::CommittingOutput(BufferedSet& buffered, const std::string& path, Format format,
                                   const RunOptions& options, std::string_view stage) {
    // An empty set of either kind fails this test and takes the compact path below, where the loop
    // doesn't run and the output is finished without a write.
    if (!buffered.geometries.polygons.empty()) {
        progress_stage(stage, buffered.geometries.polygons.size());
        out_.emplace(path, format, options.max_vertices);
        out_->write(buffered.geometries.polygons, false, buffered.geometries.coordinates);
        buffered.geometries.polygons.clear();
        commit_aside();
        return;
    }
    CompactSet& data = buffered.compact;
    progress_stage(stage, data.polygons.size());
    out_.emplace(path, format, options.max_vertices);
    // A stretch of the set at a time, freed once written.
    constexpr std::size_t stretch_positions = std::size_t{1} << 20;
    for (std::size_t begin = 0; begin < data.polygons.size();) {
        std::size_t end = begin;
        // The size is tested before a polygon is added, so a stretch holds at least one and may
        // pass the mark by its last. With polygons of 600,000 positions, the first brings the sum
        // to 600,001, under 1,048,576, so a second joins and the stretch ends at two. The 1 added
        // for each polygon bounds a stretch of empty ones too.
        for (std::size_t positions = 0; end < data.polygons.size() && (end == begin || positions < stretch_positions);
             ++end) {
            positions += data.polygons[end].xy.size() / 2 + 1;
        }
        out_->write(std::span<const CompactPolygon>(data.polygons.data() + begin, end - begin), data.coordinates);
        // Replaced in place, not erased, so the indexes of the polygons still to come stay right.
        for (std::size_t k = begin; k < end; ++k) data.polygons[k] = CompactPolygon();
        begin = end;
    }
    data.polygons.clear();
    commit_aside();
}

// Has to be the last step of a constructor, as the thread uses out_ and failure_ from then on.
// finish() runs on the calling thread, so its failure leaves the constructor directly; a failed
// commit is kept for wait().
void CommittingOutput::commit_aside() {
    out_->finish();
    committing_ = std::jthread([this] {
        try {
            out_->commit();
        } catch (...) {
            // An exception that left the thread's function would end the program.
            failure_ = std::current_exception();
        }
    });
}

WrittenOutput CommittingOutput::wait() {
    // The join comes before failure_ is read, so the two threads need no lock. A second call skips
    // the join and gives the same outcome again.
    if (committing_.joinable()) committing_.join();
    if (failure_) std::rethrow_exception(failure_);
    return out_->written();
}

std::string run_summary(std::string_view format_label, const std::string& simplified_path,
                        const std::string& buffered_path, double buffer_dist, const DataSet& simplified,
                        const RunOptions& options, const WrittenOutput& simplified_written,
                        const WrittenOutput& buffered_written) {
    std::string text =
        summary_message(format_label, simplified_path, buffered_path, static_cast<long long>(buffer_dist),
                        simplified.input_vertices, simplified.vertices);
    if (options.ground_metres) text += "\n\u2022 Distances: metres on the ground";
    if (options.max_vertices) {
        const auto cut = [](const WrittenOutput& output, const char* kind) {
            // Reads, for instance, "3 simplified polygons into 9 pieces".
            return polygons_text(static_cast<std::int64_t>(output.polygons_cut), kind) + " into " +
                   group_thousands(static_cast<std::int64_t>(output.pieces)) + " pieces";
        };
        text += "\n\u2022 Cut at " + group_thousands(*options.max_vertices) +
                " vertices: " + cut(simplified_written, " simplified") + ", " + cut(buffered_written, " buffered");
    }
    return text;
}

std::string vertex_limit_warning(std::int64_t simplified_over, std::optional<std::int64_t> buffered_over,
                                 const std::string& input_path, double buffer_dist) {
    const std::string limit = group_thousands(simulator_vertex_limit);
    std::string text = "Some polygons have more than " + limit +
                       " vertices, and the simulator does not display them:\n\n\u2022 Simplified File: " +
                       polygons_text(simplified_over);
    // A count of 0 still gets its line; an absent count gets none.
    if (buffered_over) text += "\n\u2022 Buffered File: " + polygons_text(*buffered_over);
    text += "\n\nTo cut them into pieces of at most " + limit +
            " vertices, run the command line:\n   tarnquill-cli --format xml --distance " + shortest_text(buffer_dist) +
            " --max-vertices " + std::to_string(simulator_vertex_limit) + " \"" + input_path + "\"";
    return text;
}

// The pointer must hold an exception, as rethrowing a null one is undefined. The handlers go from
// the special types to the general: std::system_error is a std::exception and would be caught by
// that handler if it came first.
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
