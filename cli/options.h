#pragma once

#include "processing/request.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnquill::cli {

// What the command line asks for.
struct Options {
    enum class Action { run, help, version };
    Action action = Action::run;
    // The window's label of the output format.
    std::string format_label;
    // The buffer distance as given, and as the run's number-text rules and range test read it.
    std::string distance_text = "5";
    double distance = 5.0;
    // Where the outputs go: beside each input when empty.
    std::string output_dir;
    // The two outputs' paths, both or neither, for a single input.
    std::string simplified;
    std::string buffered;
    // What the run does beyond the window's three controls.
    RunOptions run;
    bool overwrite = false;
    bool quiet = false;
    // A picture of each input's three sets, NAME_preview.png beside the outputs, of this size in pixels.
    bool preview = false;
    int preview_width = 1600;
    int preview_height = 1000;
    std::vector<std::string> inputs;

    Options();
};

// The reason a command line can't be used, for one line after the program's name.
struct UsageError {
    std::string message;
};

// Reads the arguments after the program's name. Options may come anywhere, as "--name value" or
// "--name=value"; "--" ends them.
std::variant<Options, UsageError> parse_arguments(std::span<const std::string> arguments);

// An option of the command line that sets one of the run's options; the headless driver takes the same ones.
struct RunOptionFlag {
    std::string_view name;        // "--max-vertices"
    std::string_view value_name;  // "N"; empty for one that takes no value
    std::string_view help;        // what --help says of it, lines after the first indented by 22
    // Sets the run's option from the value (empty for one that takes none); the reason it refuses, or none.
    std::optional<std::string> (*set)(const std::string& value, RunOptions& options);
    // The arguments that ask for the options' value of it: none where it is at its default.
    std::vector<std::string> (*given)(const RunOptions& options);
};
std::span<const RunOptionFlag> run_option_flags();
// The flag of that name ("--ground-metres"), or null.
const RunOptionFlag* run_option_flag(std::string_view name);
// The arguments that ask for every option in `options` that is not at its default, in the flags' order.
std::vector<std::string> run_option_arguments(const RunOptions& options);

// The text --help prints.
std::string help_text();

}  // namespace tarnquill::cli
