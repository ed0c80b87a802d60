#pragma once

#include "processing/geometry_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill {

enum class Colour { gray, blue, orange, green, red };

// The colour's name as the run speaks of it: "gray", "blue", "orange", "green", "red".
const char* colour_name(Colour colour);

// The window operations the processing run uses.
class UiPort {
public:
    virtual ~UiPort() = default;

    virtual std::string read_path() = 0;
    virtual std::string read_buffer_text() = 0;
    virtual std::string read_format() = 0;

    virtual void set_status(const std::string& text, Colour colour) = 0;
    // Repaints pending display changes now, without handling user input.
    virtual void flush() = 0;
    // Gives the chosen path, or an empty text when the user cancels.
    virtual std::string ask_save_path(const std::string& title, const std::string& default_extension,
                                      const std::string& filter_label, const std::string& filter_pattern,
                                      const std::string& initial_file_name) = 0;

    virtual void show_error(const std::string& title, const std::string& message) = 0;
    virtual void show_warning(const std::string& title, const std::string& message) = 0;
    virtual void show_info(const std::string& title, const std::string& message) = 0;
};

// Told as each stage of a run finishes ("read, project, simplify", "write simplified", "buffer",
// "write buffered"); the headless driver times stages with it.
class StageObserver {
public:
    virtual ~StageObserver() = default;
    virtual void stage_finished(std::string_view stage) = 0;
};

// The buffer distance a text gives, by the number-text rules and the range test of the Process button: the
// message that refuses it, or none.
struct BufferDistance {
    double metres;
    std::string problem;
};
BufferDistance read_buffer_distance(const std::string& text);

// The file names the save prompts propose for an input, a format label and a buffer distance:
// NAME_1m_simplified.EXT and NAME_buffered_Nm.EXT, N the distance's whole metres.
struct OutputNames {
    std::string simplified;
    std::string buffered;
};
OutputNames proposed_output_names(const std::string& input_path, std::string_view format_label, double buffer_dist);

// The simulator that reads FSData XML does not display a polygon with more vertices than this.
inline constexpr std::int64_t simulator_vertex_limit = 13107;

// What the command line can ask of a run beyond the window's controls; the window's run uses the defaults.
struct RunOptions {
    // Every polygon as written with more vertices than this is cut into pieces of at most this many.
    std::optional<std::int64_t> max_vertices;
    // The tolerance and the buffer distance are metres on the ground, not units of the working coordinates.
    bool ground_metres = false;
    // Segments per quarter circle in the buffer's round corners.
    int arc_segments = default_arc_segments;
};

// The warning a run shows after its summary when an FSData output holds polygons the simulator doesn't display:
// how many in each output written (the buffered count absent when that output was skipped), and the command
// that cuts them.
std::string vertex_limit_warning(std::int64_t simplified_over, std::optional<std::int64_t> buffered_over,
                                 const std::string& input_path, double buffer_dist);

// The Process button: checks the inputs, loads, projects, simplifies, writes, buffers, writes, reports. Its
// stages report to the progress watcher (base/progress.h): "Reading", "Writing simplified", "Buffering",
// "Writing buffered".
// Every outcome is shown through the port; nothing escapes. An FSData output with polygons over the simulator's
// vertex limit adds a warning after the summary.
void run_simplification(UiPort& ui, StageObserver* stages = nullptr, const RunOptions& options = {});

}  // namespace tarnquill
