#include "processing/run.h"

#include "base/error.h"
#include "base/names.h"
#include "base/platform_memory.h"
#include "base/progress.h"
#include "processing/pipeline.h"
#include "processing/run_texts.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

namespace tarnquill {
namespace {

constexpr const char* output_check_title = "Output Check";

void finished(StageObserver* stages, std::string_view stage) {
    if (stages != nullptr) stages->stage_finished(stage);
}

// The format a label names, needed only once there is something to write.
const FormatRow& output_format(const std::string& label) {
    const FormatRow* format = format_of_label(label);
    if (format == nullptr) throw Error("Unsupported output format: " + label);
    return *format;
}

// One output of the window's run: written as the progress stage of that name on this thread, then put in the
// target's place on a thread of its own while the run goes on to its next step, as a file that replaces
// another waits for its data to reach the disk first, a while the run can spend on other work. Destroyed before
// wait(), it still waits for the commit.
class CommittingOutput {
public:
    template <class Write>
    CommittingOutput(const std::string& path, const FormatRow& format, const RunOptions& options, OutputDisplay display,
                     const Write& write)
        : out_(path, format, options, display) {
        write(out_);
        out_.finish();
        committing_ = std::jthread([this] {
            try {
                out_.commit();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }
    CommittingOutput(const CommittingOutput&) = delete;
    CommittingOutput& operator=(const CommittingOutput&) = delete;

    // Returns once the output is in place, or fails as its commit did.
    WrittenOutput wait() {
        if (committing_.joinable()) committing_.join();
        if (failure_) std::rethrow_exception(failure_);
        return out_.written();
    }

private:
    OutputStream out_;
    std::exception_ptr failure_;
    std::jthread committing_;
};

// What the user ticks to keep or cut what the outputs lack.
Remedies window_remedies() {
    const auto tick = [](const std::string& label, const char* then) {
        return "Tick \"" + label + "\" and process again to " + then + ".";
    };
    return {tick(repair_check_box_label, "keep them"), tick(every_ring_check_box_label, "write them"),
            tick(cut_check_box_label(), "cut them")};
}

// The warning of what the outputs lack, where they lack anything.
void check_outputs(UiPort& ui, const RunResult& result) {
    const std::string check = output_check(result, window_remedies());
    if (!check.empty()) ui.show_warning(output_check_title, check);
}

// A save prompt's answer that would write over the input fails the run before anything is written to it.
void refuse_to_replace_input(const std::string& target, const FormatRow& format, const std::string& input) {
    if (std::optional<std::string> refused = replaces_input(target, format, input)) throw Error(*refused);
}

// Everything after the input checks; any failure propagates to the one handler in run_simplification.
void process(UiPort& ui, const RunRequest& request, double buffer_dist, StageObserver* stages, RunDisplay* display,
             RunResult& result) {
    const std::string& selected_format = request.format_label;
    const std::string target_ext(ext_map(selected_format));
    const RunOptions& options = request.options;

    ui.set_status("Processing polygons...", Colour::blue);
    ui.flush();

    StepFailures failures;
    DataSet simplified = read_step(request.input, read_settings(options), failures, {}, display);
    failures.rethrow();
    result.input_format = &input_row(request.input);
    result.losses = simplified.losses;
    result.original_vertices = simplified.input_vertices;
    result.simplified_vertices = simplified.vertices;
    finished(stages, "read, project, simplify");

    const OutputNames names = proposed_output_names(request.input, selected_format, buffer_dist);
    const std::string pattern = "*" + target_ext;
    const std::string output_path_simp =
        ui.ask_save_path("Save Simplified File As", target_ext, selected_format, pattern, names.simplified);
    if (output_path_simp.empty()) {
        ui.set_status("Cancelled during simplified save.", Colour::gray);
        result.outcome = RunResult::Outcome::cancelled;
        return;
    }
    // Looked up once there is something to write, as an unknown label fails only then.
    const FormatRow& format = output_format(selected_format);
    result.format = &format;
    refuse_to_replace_input(output_path_simp, format, request.input);
    // Buffering goes on while the simplified output takes its place.
    progress_stage("Writing simplified", simplified.polygons.size());
    CommittingOutput committing_simplified(
        output_path_simp, format, options, {display, DisplayedSet::simplified}, [&](OutputStream& out) {
            write_step(out, simplified.polygons, simplified.numbers, true, simplified.coordinates);
        });
    finished(stages, "write simplified");

    const std::string n = std::to_string(static_cast<long long>(buffer_dist));
    ui.set_status("Creating " + n + "m buffer...", Colour::blue);
    ui.flush();
    progress_stage("Buffering", simplified.polygons.size());
    BufferedSet polygons_buffered;
    failures.attempt(Step::buffer, [&] {
        polygons_buffered = buffer_step(simplified.polygons, simplified.coordinates, buffer_dist, options, format);
    });
    failures.attempt(Step::write_simplified, [&] { result.simplified.written = committing_simplified.wait(); });
    failures.rethrow();
    result.simplified.path = output_path_simp;
    result.buffered_vertices = polygons_buffered.vertices;
    finished(stages, "buffer");

    // What the buffering of a large set freed goes back to the system while the program waits for the answer,
    // and the writing that follows starts from what the set holds. Below some 16 M positions, touching those
    // pages again costs more than they weigh.
    constexpr std::int64_t large_set_positions = std::int64_t{1} << 24;
    if (polygons_buffered.vertices >= large_set_positions) platform::release_kept_memory();

    const std::string output_path_buf =
        ui.ask_save_path("Save " + n + "m Buffered File As", target_ext, selected_format, pattern, names.buffered);
    if (output_path_buf.empty()) {
        result.outcome = RunResult::Outcome::partly_saved;
        ui.set_status("Simplified saved, but buffered save cancelled.", Colour::orange);
        ui.show_warning("Partial Save", "The simplified file was saved, but the buffered file was skipped.");
        check_outputs(ui, result);
        return;
    }
    refuse_to_replace_input(output_path_buf, format, request.input);
    progress_stage("Writing buffered", polygons_buffered.compact.size() + polygons_buffered.geometries.size());
    CommittingOutput committing_buffered(
        output_path_buf, format, options, {display, DisplayedSet::buffered},
        [&](OutputStream& out) { write_step(out, polygons_buffered, simplified.numbers, simplified.coordinates); });
    result.buffered.written = committing_buffered.wait();
    result.buffered.path = output_path_buf;
    result.outcome = RunResult::Outcome::saved;
    finished(stages, "write buffered");

    ui.set_status("Success! Both files saved.", Colour::green);
    ui.show_info("Optimization Complete", run_summary(result, options));
    check_outputs(ui, result);
}

// The checks before any work: the message that refuses the request, or none.
std::optional<std::string> refusal(const RunRequest& request, double& buffer_dist) {
    if (std::optional<std::string> problem = input_problem(request.input)) return problem;
    const BufferDistance distance = read_buffer_distance(request.distance_text);
    if (!distance.problem.empty()) return distance.problem;
    buffer_dist = distance.metres;
    return std::nullopt;
}

}  // namespace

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

std::string cut_check_box_label() { return "Cut polygons to " + group_thousands(simulator_vertex_limit) + " vertices"; }

RunResult run_simplification(UiPort& ui, const RunRequest& request, StageObserver* stages, RunDisplay* display) {
    RunResult result;
    try {
        double buffer_dist = 0.0;
        if (std::optional<std::string> problem = refusal(request, buffer_dist)) {
            result.outcome = RunResult::Outcome::refused;
            result.message = *problem;
            ui.show_error("Error", *problem);
            return result;
        }
        result.distance = buffer_dist;
        process(ui, request, buffer_dist, stages, display, result);
        return result;
    } catch (const Stopped&) {
        // Cancelled: what was being written never takes its name, a file saved before stays, and no box says so.
        result.outcome = RunResult::Outcome::stopped;
        result.message = "Cancelled.";
        try {
            ui.set_status("Cancelled.", Colour::gray);
        } catch (...) {
            result.message += "\n(" + failure_text(std::current_exception()) + ")";
        }
        return result;
    } catch (...) {
        result.outcome = RunResult::Outcome::failed;
        result.message = failure_text(std::current_exception());
    }
    // The port that failed to show the failure leaves nothing more to show it with: the result still says it.
    try {
        ui.set_status("Error occurred.", Colour::red);
        ui.show_error("Execution Error", "An error occurred:\n" + result.message);
    } catch (...) {
        result.message += "\n(" + failure_text(std::current_exception()) + ")";
    }
    return result;
}

}  // namespace tarnquill
