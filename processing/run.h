#pragma once

#include "processing/request.h"
#include "processing/result.h"
#include "processing/run_display.h"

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

// The window's check boxes of the options that the run's warning names: cutting every polygon to the simulator's
// vertex limit ("Cut polygons to 13,107 vertices"), every ring, repair.
std::string cut_check_box_label();
inline constexpr const char* every_ring_check_box_label = "Keep islands and all parts";
inline constexpr const char* repair_check_box_label = "Repair invalid polygons";

// The Process button: checks the request, loads, projects, simplifies, asks where to save and writes, buffers,
// asks and writes, reports. Its stages report to the progress watcher (base/progress.h): "Reading", "Writing
// simplified", "Buffering", "Writing buffered". Every outcome is shown through the port and given back; nothing
// escapes. What of the input the outputs don't hold, and polygons over the format's vertex limit, add a warning
// after the summary (or after the warning of a skipped buffered output) that names the options to tick. A display,
// where given, is shown the input as it is read and each output as it is written (see RunDisplay).
RunResult run_simplification(UiPort& ui, const RunRequest& request, StageObserver* stages = nullptr,
                             RunDisplay* display = nullptr);

}  // namespace tarnquill
