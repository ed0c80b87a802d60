/*
 * Turns the command line's arguments into an Options or a UsageError, and writes the help text.
 * One table holds the run options; parsing, the help and the command lines suggested to the user
 * all read it, so a new row reaches the three of them together. Parsing goes once from left to
 * right, storing values as they come, and only then checks how the options fit together. The
 * format names and extensions come from the format table, which also supplies the default format.
 */
#include "cli/options.h"

#include "base/names.h"
#include "processing/cut.h"
#include "processing/format_table.h"
#include "processing/run_texts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

namespace tarnquill::cli {
namespace {

// Tells parse_arguments whether to consume the next argument, before the option itself is acted
// on. A run option answers from its table row, where an empty value_name means a switch; the
// options handled in parse_arguments itself are listed by hand, so a new one with a value has to
// be added here too. An unknown name gives false and takes nothing with it.
bool takes_value(std::string_view option) {
    if (const RunOptionFlag* flag = run_option_flag(option)) return !flag->value_name.empty();
    return option == "--format" || option == "--distance" || option == "--output-dir" || option == "--simplified" ||
           option == "--buffered" || option == "--preview-size";
}

// The help of --arc-segments writes this bound out as "1 to 100", so the two change together.
constexpr int most_arc_segments = 100;
// A picture's side: at least the legend's room, at most what a PNG viewer shows whole.
constexpr int least_preview_side = 200;
constexpr int most_preview_side = 10000;

// "WxH", each a whole number of pixels within the bounds; none otherwise.
std::optional<std::pair<int, int>> preview_size(const std::string& text) {
    // The first "x" splits the text, so "800x600x2" gives the sides "800" and "600x2", and the
    // second is refused for its letter. A capital "X" is no separator.
    const std::size_t x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto side = [](std::string_view digits) -> std::optional<int> {
        // Five digits are enough for the upper bound of 10000 and keep std::stoi far from
        // overflow: the largest value to reach it is 99999. Because digits alone pass, a sign, a
        // space or an empty side (as in "x600") never gets to std::stoi, which would throw on some
        // of these and accept others.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const int value = std::stoi(std::string(digits));
        if (value < least_preview_side || value > most_preview_side) return std::nullopt;
        return value;
    };
    const std::optional<int> width = side(std::string_view(text).substr(0, x));
    const std::optional<int> height = side(std::string_view(text).substr(x + 1));
    if (!width || !height) return std::nullopt;
    return std::pair{*width, *height};
}

// A whole number of decimal digits alone, within the bounds; none otherwise.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t least, std::int64_t most) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    // std::from_chars reads a leading minus, so the first character is tested for a digit here.
    // The test for empty text has to come first, as front() needs a character.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The number has to use up the whole text: "12a" stops at the "a" and is refused. A number too
    // large for 64 bits comes back as an error rather than wrapped round.
    if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
    return value;
}

// "a, b or c"
std::string in_words(const std::vector<std::string_view>& items) {
    std::string words;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The separator goes before each item but the first, and the last one gets " or ": three
        // items give "a, b or c", two give "a or b", and one stands alone.
        if (k > 0) words += k + 1 == items.size() ? " or " : ", ";
        words += items[k];
    }
    return words;
}

// "shp, kml or xml"
std::string format_names_in_words() {
    std::vector<std::string_view> names;
    for (const FormatRow* format : output_formats()) names.push_back(format->name);
    return in_words(names);
}

// "(.shp, .kml or .xml)"
std::string readable_extensions_in_words() {
    std::vector<std::string_view> extensions;
    for (const FormatRow* format : input_formats()) extensions.push_back(format->extension());
    std::string words(1, '(');
    words += in_words(extensions);
    words += ')';
    return words;
}

// A switch: the option it sets, and the arguments that ask for it.
template <bool RunOptions::*field>
std::optional<std::string> set_switch(const std::string&, RunOptions& options) {
    // The value is ignored; parse_arguments has already refused one given to a switch. The field
    // is a template argument, so one function serves each of the switches without a capture.
    options.*field = true;
    return std::nullopt;
}
template <bool RunOptions::*field>
std::vector<std::string> given_switch(const RunOptions& options, std::string_view name) {
    // The reverse of set_switch: the option's name when the field is set, no arguments when it
    // isn't.
    return options.*field ? std::vector<std::string>{std::string(name)} : std::vector<std::string>{};
}

// Each row has the option's name, its value's name (empty for a switch), its help, a function that
// stores the value or returns why it is refused, and one that gives back the arguments for what is
// stored. The last two must mirror each other, or a suggested command would ask for another run
// than the one meant. The order of rows is the order in the help and in suggested commands.
const std::array<RunOptionFlag, 6> flags{{
    {"--max-vertices", "N",
     "cut every polygon as written with more than N vertices into pieces of at most N\n"
     "(the simulator shows no FSData polygon over 13107 vertices)",
     [](const std::string& value, RunOptions& options) -> std::optional<std::string> {
         // The upper bound is the largest 32-bit signed number, though the parsing is done in 64
         // bits; above it the value is refused, with the same message as one that is too small.
         const std::optional<std::int64_t> limit =
             whole_number(value, smallest_vertex_limit, std::numeric_limits<std::int32_t>::max());
         if (!limit) {
             return "--max-vertices takes a whole number of at least " + std::to_string(smallest_vertex_limit) +
                    ", not \"" + value + "\"";
         }
         options.max_vertices = *limit;
         return std::nullopt;
     },
     [](const RunOptions& options) {
         // No limit set is a state of its own, not a number, and gives no arguments.
         return options.max_vertices ? std::vector<std::string>{"--max-vertices", std::to_string(*options.max_vertices)}
                                     : std::vector<std::string>{};
     }},
    {"--ground-metres", "", "take the 1 m tolerance and the distance as metres on the ground",
     &set_switch<&RunOptions::ground_metres>,
     [](const RunOptions& options) { return given_switch<&RunOptions::ground_metres>(options, "--ground-metres"); }},
    {"--arc-segments", "N", "segments per quarter circle in the buffer's round corners, 1 to 100 (default: 16)",
     [](const std::string& value, RunOptions& options) -> std::optional<std::string> {
         const std::optional<std::int64_t> segments = whole_number(value, 1, most_arc_segments);
         if (!segments) {
             return "--arc-segments takes a whole number from 1 to " + std::to_string(most_arc_segments) + ", not \"" +
                    value + "\"";
         }
         // The cast loses nothing, since the value is between 1 and 100 by now.
         options.arc_segments = static_cast<int>(*segments);
         return std::nullopt;
     },
     [](const RunOptions& options) {
         // The default gives no arguments, even where the user typed it out, so suggested commands
         // stay short and mean the same.
         return options.arc_segments != default_arc_segments
                    ? std::vector<std::string>{"--arc-segments", std::to_string(options.arc_segments)}
                    : std::vector<std::string>{};
     }},
    {"--every-ring", "",
     "write every hole (island) and every part of a multi-polygon to KML and FSData XML, which\n"
     "otherwise hold each polygon's outline alone (FSData gets pieces without holes that tile it)",
     &set_switch<&RunOptions::every_ring>,
     [](const RunOptions& options) { return given_switch<&RunOptions::every_ring>(options, "--every-ring"); }},
    {"--repair", "", "repair invalid polygons (a shore touching itself) rather than leave them out",
     &set_switch<&RunOptions::repair>,
     [](const RunOptions& options) { return given_switch<&RunOptions::repair>(options, "--repair"); }},
    {"--layer", "NAME",
     "read the GeoPackage table NAME; once for each table to read, in that order\n"
     "(default: every table of polygons, which must share one coordinate system)",
     [](const std::string& value, RunOptions& options) -> std::optional<std::string> {
         if (value.empty()) return std::string("--layer takes the name of a table");
         // Names add up in the order given, where a repeated --max-vertices or --arc-segments
         // replaces the earlier value.
         options.layers.push_back(value);
         return std::nullopt;
     },
     [](const RunOptions& options) {
         std::vector<std::string> arguments;
         // One --layer for each name, in the stored order, because the order decides how the
         // tables are read.
         for (const std::string& layer : options.layers) arguments.insert(arguments.end(), {"--layer", layer});
         return arguments;
     }},
}};

// One option's lines of the help: its name and value padded to 22 columns, then its text.
std::string help_lines(std::string_view name_and_value, std::string_view text) {
    constexpr std::size_t column = 22;
    std::string lines = "  " + std::string(name_and_value);
    // "  --quiet" is 9 characters long and gets 13 spaces. A name that reaches column 22 or passes
    // it puts its text on the next line instead, so that at least one space or a line break parts
    // the two.
    lines += lines.size() < column ? std::string(column - lines.size(), ' ') : "\n" + std::string(column, ' ');
    for (const char c : text) {
        lines += c;
        // Line breaks within a text are indented as well, so the table's help strings hold bare
        // "\n" and know nothing of the column.
        if (c == '\n') lines += std::string(column, ' ');
    }
    return lines + "\n";
}

}  // namespace

// The first output format is the default, and help_text names the same row as such. The label is
// stored, not the short name that --format takes.
Options::Options() : format_label(output_formats().front()->label) {}

std::span<const RunOptionFlag> run_option_flags() { return flags; }

// The match is exact and knows nothing of "=value", which parse_arguments cuts off beforehand. The
// pointer leads into the constant table and needs no freeing; it is null for a name that is not a
// run option.
const RunOptionFlag* run_option_flag(std::string_view name) {
    for (const RunOptionFlag& flag : flags) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

// Gives the arguments that set these options again when parsed, in the table's order rather than
// the order typed. Options at their defaults are left out, so default options give an empty list.
std::vector<std::string> run_option_arguments(const RunOptions& options) {
    std::vector<std::string> arguments;
    for (const RunOptionFlag& flag : flags) {
        for (std::string& argument : flag.given(options)) arguments.push_back(std::move(argument));
    }
    return arguments;
}

// Returns at the first argument it can't accept, so the user sees one problem at a time. For
// options that hold a single value, the last one given counts.
std::variant<Options, UsageError> parse_arguments(std::span<const std::string> arguments) {
    Options options;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" counts as an input, and so does everything after "--", which is how a file
        // whose name begins with a dash can be given.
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
        // Only long options may carry "=value". The first "=" splits, so "--output-dir=a=b" gives
        // the value "a=b". An empty value after "=" is still a value, unlike none at all, and
        // doesn't make the next argument be consumed.
        if (const std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        if (takes_value(name)) {
            if (!value) {
                // Tested before the index moves on, so an option at the very end never reads past
                // the arguments. The next argument is taken whatever it looks like: in "--distance
                // --quiet" the value is "--quiet".
                if (i + 1 == arguments.size()) return UsageError{"option " + name + " needs a value"};
                value = arguments[++i];
            }
        } else if (value) {
            return UsageError{"option " + name + " takes no value"};
        }
        if (const RunOptionFlag* flag = run_option_flag(name)) {
            if (std::optional<std::string> refused = flag->set(value.value_or(""), options.run))
                return UsageError{*refused};
        } else if (name == "--help" || name == "-h") {
            options.action = Options::Action::help;
        } else if (name == "--version") {
            options.action = Options::Action::version;
        } else if (name == "--format") {
            const FormatRow* format = format_of_name(*value);
            if (format == nullptr)
                return UsageError{"unknown format \"" + *value + "\"; use " + format_names_in_words()};
            // Here and in the constructor the label comes from a row of the format table, which is
            // why later lookups by label are used without a test for null.
            options.format_label = format->label;
        } else if (name == "--distance") {
            const BufferDistance distance = read_buffer_distance(*value);
            if (!distance.problem.empty()) return UsageError{distance.problem};
            // Both forms are kept: the text goes to the run and into suggested commands as typed,
            // the number into the proposed output names.
            options.distance_text = *value;
            options.distance = distance.metres;
        } else if (name == "--output-dir") {
            options.output_dir = *value;
        } else if (name == "--simplified") {
            options.simplified = *value;
        } else if (name == "--buffered") {
            options.buffered = *value;
        } else if (name == "--overwrite") {
            options.overwrite = true;
        } else if (name == "--quiet") {
            options.quiet = true;
        } else if (name == "--preview") {
            options.preview = true;
        } else if (name == "--preview-size") {
            const std::optional<std::pair<int, int>> size = preview_size(*value);
            if (!size) {
                return UsageError{"--preview-size takes WIDTHxHEIGHT in pixels, each from " +
                                  std::to_string(least_preview_side) + " to " + std::to_string(most_preview_side) +
                                  ", not \"" + *value + "\""};
            }
            std::tie(options.preview_width, options.preview_height) = *size;
        } else {
            return UsageError{"unknown option " + name};
        }
    }
    // Help and version need no input, so the checks below are skipped for them. A faulty argument
    // on the same line has already been reported by now, even one after --help.
    if (options.action != Options::Action::run) return options;
    if (options.inputs.empty()) return UsageError{"no input file given"};
    // True when exactly one of the two is given. Past this check, testing --simplified alone tells
    // whether both are there.
    if (options.simplified.empty() != options.buffered.empty()) {
        return UsageError{"--simplified and --buffered go together"};
    }
    if (!options.simplified.empty()) {
        if (options.inputs.size() != 1) return UsageError{"--simplified and --buffered name the outputs of one input"};
        if (!options.output_dir.empty())
            return UsageError{"--output-dir and --simplified/--buffered exclude each other"};
        if (options.simplified == options.buffered) return UsageError{"--simplified and --buffered name the same file"};
        // A file whose name says another format would be taken for one by the next program to open it.
        const FormatRow& format = *format_of_label(options.format_label);
        for (const auto& [option, path] :
             {std::pair{"--simplified", &options.simplified}, std::pair{"--buffered", &options.buffered}}) {
            std::string extension(extension_of(*path));
            // Lower case lets "LAKES.SHP" pass as a Shapefile. The cast to unsigned char is needed
            // because std::tolower is undefined for negative values, which bytes beyond ASCII have
            // where char is signed.
            for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Each extension the format lists is accepted, while the message names just one of
            // them.
            if (std::find(format.extensions.begin(), format.extensions.end(), extension) == format.extensions.end()) {
                return UsageError{std::string(option) + " \"" + *path + "\" does not end in " +
                                  std::string(format.extension()) + ", the extension of the format"};
            }
        }
    }
    return options;
}

std::string help_text() {
    std::string text =
        "Usage: tarnquill-cli [OPTION]... INPUT...\n"
        "       tarnquill-cli [OPTION]... --simplified PATH --buffered PATH INPUT\n"
        "Simplifies the polygons of each INPUT ";
    text += readable_extensions_in_words();
    text +=
        "\nat 1 m keeping their topology, grows them by the buffer distance, and writes both sets, as the\n"
        "Tarnquill window does.\n"
        "\n";
    // The label shown as an example is that of the second output format, so the format table needs
    // at least two of them.
    std::string format_help = "output format: ";
    format_help += format_names_in_words();
    format_help += ", or the window's label such as \"";
    format_help += output_formats()[1]->label;
    format_help += "\"\n(default: ";
    format_help += output_formats().front()->name;
    format_help += ")";
    text += help_lines("--format FORMAT", format_help);
    text += help_lines("--distance N", "buffer distance in metres, from 1 to 200 (default: 5)");
    text += help_lines("--output-dir DIR", "write the outputs into DIR (default: beside each input)");
    text += help_lines("--simplified PATH", "the simplified output of the one INPUT (with --buffered)");
    text += help_lines("--buffered PATH", "the buffered output of the one INPUT (with --simplified)");
    // The run options come from the table, between the options for the outputs and the rest. The
    // other options, and their defaults and ranges, are written out here by hand and have to
    // follow any change in the parsing.
    for (const RunOptionFlag& flag : flags) {
        std::string name(flag.name);
        if (!flag.value_name.empty()) {
            name += ' ';
            name += flag.value_name;
        }
        text += help_lines(name, flag.help);
    }
    text += help_lines("--overwrite", "replace existing outputs (default: refuse, and go on with the next input)");
    text += help_lines("--quiet", "print no summaries and no progress, only failures and warnings");
    text += help_lines("--preview",
                       "also draw each input's three sets with a legend and a scale bar into\n"
                       "NAME_preview.png beside the simplified output");
    text += help_lines("--preview-size WxH", "the picture's size in pixels (default: 1600x1000)");
    text += help_lines("--help", "print this help and exit");
    text += help_lines("--version", "print the version and exit");
    // The statuses 0, 1 and 2 are all_done, some_failed and usage_error of cli/batch.h written out
    // as text, so a change there has to be made here too.
    text +=
        "\n"
        "The outputs are named NAME_1m_simplified.EXT and NAME_buffered_Nm.EXT, N the distance's whole metres.\n"
        "An input's two outputs appear together once both are complete, or not at all.\n"
        "\n"
        "Exit status: 0 when every input was processed, 1 when any failed, 2 for a usage error, 130 when\n"
        "stopped by Ctrl+C or SIGTERM.\n";
    return text;
}

}  // namespace tarnquill::cli
