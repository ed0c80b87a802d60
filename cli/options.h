#pragma once

#include "processing/run.h"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarnquill::cli {

// What the command line asks for.
struct Options {
    enum class Action { run, help, version };
    Action action = Action::run;
    // The window's label of the output format.
    std::string format_label = "Shapefile (.shp)";
    // The buffer distance as given, and as the run's number-text rules and range test read it.
    std::string distance_text = "5";
    double distance = 5.0;
    // Where the outputs go: beside each input when empty.
    std::string output_dir;
    // The two outputs' paths, both or neither, for a single input.
    std::string simplified;
    std::string buffered;
    // Vertex limit, ground metres and arc segments.
    RunOptions run;
    bool overwrite = false;
    bool quiet = false;
    std::vector<std::string> inputs;
};

// The reason a command line can't be used, for one line after the program's name.
struct UsageError {
    std::string message;
};

// Reads the arguments after the program's name. Options may come anywhere, as "--name value" or
// "--name=value"; "--" ends them.
std::variant<Options, UsageError> parse_arguments(std::span<const std::string> arguments);

// The text --help prints.
std::string help_text();

}  // namespace tarnquill::cli
