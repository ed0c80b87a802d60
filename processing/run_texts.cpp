/*
 * Words what a run tells its user: refusals before it starts, proposed file names, the summary,
 * the list of what the outputs lack, and failures. The functions before the run work on paths and
 * typed text, and an empty optional or an empty problem means go on. Those after it read the
 * counts that the run gathered in its RunResult and change nothing. output_check decides on its
 * ring and vertex limit lines with the same tests that callers can ask separately, so the answers
 * and the text agree.
 */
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

// Cuts the fraction off without rounding: 12.7 gives "12".
std::string whole_metres(double distance) { return std::to_string(static_cast<long long>(distance)); }

}  // namespace

std::optional<std::string> input_problem(const std::string& path) {
    std::error_code ignored;
    // A failed lookup, such as one for want of access, reads as "doesn't exist" and refuses the
    // path without an exception.
    if (!path.empty() && std::filesystem::exists(platform::path_from_utf8(path), ignored)) return std::nullopt;
    return "Please select a valid input file first!";
}

BufferDistance read_buffer_distance(const std::string& text) {
    const std::optional<double> metres = parse_number_text(text);
    if (!metres) return {0.0, "Please enter a valid numeric buffer distance."};
    // 1 and 200 themselves pass, 0.5 doesn't. NaN fails both comparisons, and the negation turns
    // that into a refusal.
    if (!(*metres >= min_buffer_metres && *metres <= max_buffer_metres)) {
        return {0.0, "Buffer distance must be between 1 and 200 meters."};
    }
    return {*metres, {}};
}

std::vector<std::string> input_files(const std::string& input) {
    const FormatRow& format = input_row(input);
    std::vector<std::string> files = output_files(input, format);
    // The first entry is the path exactly as given, whatever name output_files built for it.
    // replaces_input relies on this position to tell the input file from its companions.
    files.front() = input;
    return files;
}

// Checks each file that writing the target would produce against each file of the input, by file
// identity and not by path text, so that another spelling of the same path is still caught. The
// first match gives the message; no match gives none.
std::optional<std::string> replaces_input(const std::string& target, const FormatRow& format,
                                          const std::string& input) {
    std::vector<platform::FileIdentity> inputs;
    for (const std::string& file : input_files(input))
        inputs.push_back(platform::identity_of(platform::path_from_utf8(file)));
    for (const std::string& file : output_files(target, format)) {
        const platform::FileIdentity output = platform::identity_of(platform::path_from_utf8(file));
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            if (!platform::same_file(output, inputs[k])) continue;
            // Index 0 is the input itself, by the order input_files keeps.
            return "\"" + file + "\" is " + (k == 0 ? "the input file" : "one of the input's files") +
                   ", and a run never writes over its input. Choose another name.";
        }
    }
    return std::nullopt;
}

OutputNames proposed_output_names(const std::string& input_path, std::string_view format_label, double buffer_dist) {
    const std::string base(base_name(input_path));
    const std::string ext(ext_map(format_label));
    return {base + "_1m_simplified" + ext, base + "_buffered_" + whole_metres(buffer_dist) + "m" + ext};
}

// Needs result.format to be set. The distance is passed on in whole metres, its fraction dropped.
std::string run_summary(const RunResult& result, const RunOptions& options) {
    std::string text =
        summary_message(result.format->label, result.simplified.path, result.buffered.path,
                        static_cast<long long>(result.distance), result.original_vertices, result.simplified_vertices);
    if (options.ground_metres) text += "\n\u2022 Distances: metres on the ground";
    // Cut for either reason or both, said in one line.
    const bool single_rings = options.every_ring && !result.format->holds_holes;
    if (options.max_vertices || single_rings) {
        const auto cut = [](const WrittenOutput& output, const char* kind) {
            return polygons_text(static_cast<std::int64_t>(output.polygons_cut), kind) + " into " +
                   group_thousands(static_cast<std::int64_t>(output.pieces)) + " pieces";
        };
        // Empty without a limit, but then single_rings is true, by the condition around this
        // block, and the last of the three wordings, which doesn't use it, is chosen.
        const std::string limit = options.max_vertices ? group_thousands(*options.max_vertices) : "";
        text += !single_rings          ? "\n\u2022 Cut at " + limit + " vertices: "
                : options.max_vertices ? "\n\u2022 Cut to one ring each, of at most " + limit + " vertices: "
                                       : "\n\u2022 Cut to one ring each: ";
        text += cut(result.simplified.written, " simplified") + ", " + cut(result.buffered.written, " buffered");
    }
    return text;
}

namespace {

// "records 4, 19 and 33", "Polygon elements 4, 19, 33, 40, 52 and 496 more".
std::string numbered(const RunResult& result, const FeatureLosses::Kind& kind) {
    const FormatRow* input = result.input_format;
    const std::vector<std::uint64_t>& numbers = kind.first_numbers;
    // The singular needs both tests: one number listed out of a count of 7 still stands for
    // several features.
    std::string text = std::string(numbers.size() == 1 && kind.count == 1 ? input->feature_name : input->features_name);
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        // "and" goes before the last number just when the list is complete. Of 3 with 3 listed,
        // the third gets it; of 501 with 5 listed, the fifth gets a comma, and the "and" is left
        // for the remainder, 501 - 5 = 496 more.
        const bool last = k + 1 == numbers.size() && static_cast<std::int64_t>(numbers.size()) == kind.count;
        text += k == 0 ? " " : last ? " and " : ", ";
        text += group_thousands(static_cast<std::int64_t>(numbers[k]));
    }
    const std::int64_t more = kind.count - static_cast<std::int64_t>(numbers.size());
    if (more > 0) text += " and " + group_thousands(more) + " more";
    return text;
}

// " Simplified File: A; Buffered File: B", the buffered file's part only where it was written.
template <class Count>
std::string per_file(const RunResult& result, const Count& count) {
    std::string text = " Simplified File: " + count(result.simplified.written);
    if (!result.buffered.path.empty()) text += "; Buffered File: " + count(result.buffered.written);
    return text;
}

// "1 hole", "1,739 holes"; nothing for none.
std::string counted(std::int64_t count, const char* one, const char* several) {
    return count == 0 ? std::string() : group_thousands(count) + (count == 1 ? one : several);
}

std::string with_remedy(std::string line, const std::string& remedy) {
    return remedy.empty() ? line : line + " " + remedy;
}

}  // namespace

// Counts just the polygons left out as invalid. Those that repair was tried on and gave nothing
// are a separate loss, and don't make this true.
bool left_invalid_polygons_out(const RunResult& result) { return result.losses.of(Loss::invalid).count > 0; }

// True when either output lacks a hole or a part.
bool left_rings_out(const RunResult& result) {
    const auto any = [](const WrittenOutput& written) {
        return written.holes_not_written > 0 || written.parts_not_written > 0;
    };
    return any(result.simplified.written) || any(result.buffered.written);
}

bool over_vertex_limit(const RunResult& result) {
    return result.simplified.written.over_vertex_limit > 0 || result.buffered.written.over_vertex_limit > 0;
}

// Builds one bullet for each kind of loss that occurred, in a fixed order, and gives an empty text
// when there was none, so callers can test the result for emptiness. A remedy is added to its line
// when the caller supplies one.
std::string output_check(const RunResult& result, const Remedies& remedies) {
    std::vector<std::string> lines;
    // Adds the line for one kind of feature loss, or nothing at a count of 0. The default empty
    // remedy suits losses for which no option is offered.
    const auto features = [&](Loss loss, const char* one, const char* several, const std::string& remedy = {}) {
        const FeatureLosses::Kind& kind = result.losses.of(loss);
        if (kind.count == 0) return;
        lines.push_back(with_remedy("\u2022 " + group_thousands(kind.count) + (kind.count == 1 ? one : several) + " (" +
                                        numbered(result, kind) + ").",
                                    remedy));
    };
    features(Loss::invalid, " invalid polygon was left out", " invalid polygons were left out", remedies.repair);
    // Takes no remedy, as repair has already been tried on these.
    features(Loss::unrepairable, " invalid polygon gave no polygon once repaired and was left out",
             " invalid polygons gave no polygon once repaired and were left out");
    features(Loss::unreadable_coordinates, " feature with coordinates that can't be read was left out",
             " features with coordinates that can't be read were left out");
    features(Loss::unprojectable,
             " polygon with positions that can't be projected to Web Mercator (at 90 degrees of latitude or beyond) "
             "was left out",
             " polygons with positions that can't be projected to Web Mercator (at 90 degrees of latitude or beyond) "
             "were left out");
    features(Loss::no_polygon, " feature holds no polygon", " features hold no polygon");
    if (left_rings_out(result)) {
        lines.push_back(with_remedy(
            "\u2022 Holes (islands) and further parts of multi-polygons are not written:" +
                per_file(result,
                         [](const WrittenOutput& written) {
                             const std::string holes = counted(written.holes_not_written, " hole", " holes");
                             const std::string parts = counted(written.parts_not_written, " part", " parts");
                             // The line appears when either file lacks something, so the other may
                             // have nothing to report and says "none". With 2 holes and 1 part a
                             // file reads "2 holes and 1 part"; with 2 holes alone, "2 holes".
                             if (holes.empty() && parts.empty()) return std::string("none");
                             return holes + (holes.empty() || parts.empty() ? "" : " and ") + parts;
                         }) +
                ".",
            remedies.every_ring));
    }
    if (over_vertex_limit(result)) {
        // The limit is read without a check: a count over the limit is taken to mean that the
        // output's format has one.
        lines.push_back(with_remedy(
            "\u2022 Polygons over " + group_thousands(*result.format->vertex_limit) +
                " vertices, which the simulator does not display:" +
                per_file(result,
                         [](const WrittenOutput& written) { return polygons_text(written.over_vertex_limit); }) +
                ".",
            remedies.cut));
    }
    if (lines.empty()) return {};
    std::string text = "Not everything of the input is in the outputs as they are:\n";
    // The heading ends in a line break and each bullet starts with one, which leaves a blank line
    // between the heading and the first bullet.
    for (const std::string& line : lines) text += "\n" + line;
    return text;
}

// Call it with a caught exception, never a null pointer. The text is copied into the returned
// string inside the handler, while the exception that owns it is still alive.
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
        // Reached for a thrown object that isn't a std::exception and so has no message to show.
        return "Unknown failure.";
    }
}

}  // namespace tarnquill
