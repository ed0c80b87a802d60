#include "cli/options.h"

#include "processing/cut.h"
#include "processing/format_table.h"
#include "processing/run.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tarnquill::cli {
namespace {

// The short names --format takes beside the window's labels.
const struct {
    std::string_view name;
    std::string_view label;
} format_names[] = {
    {"shp", "Shapefile (.shp)"},
    {"kml", "KML (.kml)"},
    {"xml", "XML (.xml)"},
};

std::optional<std::string> format_label_of(std::string_view text) {
    for (const auto& format : format_names) {
        if (text == format.name) return std::string(format.label);
    }
    if (format_of_label(text)) return std::string(text);
    return std::nullopt;
}

bool takes_value(std::string_view option) {
    return option == "--format" || option == "--distance" || option == "--output-dir" || option == "--simplified" ||
           option == "--buffered" || option == "--max-vertices" || option == "--arc-segments";
}

constexpr int most_arc_segments = 100;

// A whole number of decimal digits alone, within the bounds; none otherwise.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t least, std::int64_t most) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
    return value;
}

}  // namespace

std::variant<Options, UsageError> parse_arguments(std::span<const std::string> arguments) {
    Options options;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (options_ended || argument == "-" || !argument.starts_with("-")) {
            options.inputs.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        if (const std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        if (takes_value(name)) {
            if (!value) {
                if (i + 1 == arguments.size()) return UsageError{"option " + name + " needs a value"};
                value = arguments[++i];
            }
        } else if (value) {
            return UsageError{"option " + name + " takes no value"};
        }
        if (name == "--help" || name == "-h") {
            options.action = Options::Action::help;
        } else if (name == "--version") {
            options.action = Options::Action::version;
        } else if (name == "--format") {
            const std::optional<std::string> label = format_label_of(*value);
            if (!label) return UsageError{"unknown format \"" + *value + "\"; use shp, kml or xml"};
            options.format_label = *label;
        } else if (name == "--distance") {
            const BufferDistance distance = read_buffer_distance(*value);
            if (!distance.problem.empty()) return UsageError{distance.problem};
            options.distance_text = *value;
            options.distance = distance.metres;
        } else if (name == "--output-dir") {
            options.output_dir = *value;
        } else if (name == "--simplified") {
            options.simplified = *value;
        } else if (name == "--buffered") {
            options.buffered = *value;
        } else if (name == "--max-vertices") {
            const std::optional<std::int64_t> limit =
                whole_number(*value, smallest_vertex_limit, std::numeric_limits<std::int32_t>::max());
            if (!limit) {
                return UsageError{"--max-vertices takes a whole number of at least " +
                                  std::to_string(smallest_vertex_limit) + ", not \"" + *value + "\""};
            }
            options.run.max_vertices = *limit;
        } else if (name == "--ground-metres") {
            options.run.ground_metres = true;
        } else if (name == "--arc-segments") {
            const std::optional<std::int64_t> segments = whole_number(*value, 1, most_arc_segments);
            if (!segments) {
                return UsageError{"--arc-segments takes a whole number from 1 to " + std::to_string(most_arc_segments) +
                                  ", not \"" + *value + "\""};
            }
            options.run.arc_segments = static_cast<int>(*segments);
        } else if (name == "--overwrite") {
            options.overwrite = true;
        } else if (name == "--quiet") {
            options.quiet = true;
        } else {
            return UsageError{"unknown option " + name};
        }
    }
    if (options.action != Options::Action::run) return options;
    if (options.inputs.empty()) return UsageError{"no input file given"};
    if (options.simplified.empty() != options.buffered.empty()) {
        return UsageError{"--simplified and --buffered go together"};
    }
    if (!options.simplified.empty()) {
        if (options.inputs.size() != 1) return UsageError{"--simplified and --buffered name the outputs of one input"};
        if (!options.output_dir.empty())
            return UsageError{"--output-dir and --simplified/--buffered exclude each other"};
        if (options.simplified == options.buffered) return UsageError{"--simplified and --buffered name the same file"};
    }
    return options;
}

std::string help_text() {
    return "Usage: tarnquill-cli [OPTION]... INPUT...\n"
           "       tarnquill-cli [OPTION]... --simplified PATH --buffered PATH INPUT\n"
           "Simplifies the polygons of each INPUT (.shp, .kml or .xml) at 1 m keeping their topology, grows them\n"
           "by the buffer distance, and writes both sets, as the Tarnquill window does.\n"
           "\n"
           "  --format FORMAT     output format: shp, kml or xml, or the window's label such as \"KML (.kml)\"\n"
           "                      (default: shp)\n"
           "  --distance N        buffer distance in metres, from 1 to 200 (default: 5)\n"
           "  --output-dir DIR    write the outputs into DIR (default: beside each input)\n"
           "  --simplified PATH   the simplified output of the one INPUT (with --buffered)\n"
           "  --buffered PATH     the buffered output of the one INPUT (with --simplified)\n"
           "  --max-vertices N    cut every polygon as written with more than N vertices into pieces of at most N\n"
           "                      (the simulator shows no FSData polygon over 13107 vertices)\n"
           "  --ground-metres     take the 1 m tolerance and the distance as metres on the ground\n"
           "  --arc-segments N    segments per quarter circle in the buffer's round corners, 1 to 100 (default: 16)\n"
           "  --overwrite         replace existing outputs (default: refuse, and go on with the next input)\n"
           "  --quiet             print no summaries and no progress, only failures and warnings\n"
           "  --help              print this help and exit\n"
           "  --version           print the version and exit\n"
           "\n"
           "The outputs are named NAME_1m_simplified.EXT and NAME_buffered_Nm.EXT, N the distance's whole metres.\n"
           "An input's two outputs appear together once both are complete, or not at all.\n"
           "\n"
           "Exit status: 0 when every input was processed, 1 when any failed, 2 for a usage error, 130 when\n"
           "stopped by Ctrl+C or SIGTERM.\n";
}

}  // namespace tarnquill::cli
