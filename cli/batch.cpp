#include "cli/batch.h"

#include "base/error.h"
#include "base/names.h"
#include "base/output_transaction.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "processing/format_table.h"
#include "processing/run_steps.h"
#include "processing/streamed_run.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnquill::cli {
namespace {

namespace fs = std::filesystem;

// The files an output at this path consists of: a Shapefile's three, or the one file.
std::vector<fs::path> files_of(const std::string& path, bool shapefile) {
    if (!shapefile) return {platform::path_from_utf8(path)};
    const std::string base = path.substr(0, path.size() - extension_of(path).size());
    return {platform::path_from_utf8(base + ".shp"), platform::path_from_utf8(base + ".shx"),
            platform::path_from_utf8(base + ".dbf")};
}

// The two outputs of one input.
struct Outputs {
    bool shapefile;
    std::array<std::string, 2> targets;

    // The first target file that exists, or none.
    std::string existing() const {
        std::error_code ignored;
        for (const std::string& target : targets) {
            for (const fs::path& file : files_of(target, shapefile)) {
                if (fs::exists(file, ignored)) return platform::path_to_utf8(file);
            }
        }
        return {};
    }
};

// What one input came to once both outputs were written.
struct InputDone {
    std::string summary;
    std::string warning;
};

// The window's steps for one input, without its prompts, streamed: the outputs go to the targets, put in place
// by the caller's joint commit. Fails as the window's run fails.
InputDone process_input(const Options& options, const std::string& input, const std::array<std::string, 2>& targets) {
    if (const std::optional<std::string> problem = input_problem(input)) throw Error(*problem);
    const Format format = *format_of_label(options.format_label);
    const StreamedRun run = stream_run(input, targets, format, options.distance, options.run);
    InputDone done{run_summary(options.format_label, targets[0], targets[1], options.distance, run.simplified,
                               options.run, run.simplified_written, run.buffered_written),
                   {}};
    if (run.simplified_written.over_vertex_limit > 0 || run.buffered_written.over_vertex_limit > 0) {
        done.warning = vertex_limit_warning(run.simplified_written.over_vertex_limit,
                                            run.buffered_written.over_vertex_limit, input, options.distance);
    }
    return done;
}

// One line on a terminal, drawn over and over: the input's file name, the stage, its percent and the time
// since the input began.
class ProgressLine final : public ProgressWatcher {
public:
    ProgressLine(std::FILE* terminal, std::string name)
        : terminal_(terminal), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
    ~ProgressLine() override { draw({}); }

    void stage_started(std::string_view stage, std::uint64_t) override {
        stage_ = stage;
        show(0);
    }
    void advanced(std::uint64_t done, std::uint64_t total) override { show(total == 0 ? 100 : done * 100 / total); }

private:
    void show(std::uint64_t percent) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, " %3u%%  %.1f s", static_cast<unsigned>(percent), seconds);
        draw(name_ + ": " + stage_ + numbers);
    }
    // Over the line drawn before; spaces wipe out what is longer than the new text.
    void draw(const std::string& text) {
        std::string line = "\r" + text;
        if (text.size() < drawn_) line.append(drawn_ - text.size(), ' ');
        if (text.empty()) line += '\r';
        drawn_ = text.size();
        std::fputs(line.c_str(), terminal_);
        std::fflush(terminal_);
    }

    std::FILE* terminal_;
    std::string name_;
    std::string stage_;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0;
};

void report_on_input(const Console& console, const std::string& input, const std::string& message) {
    std::fprintf(console.err, "%s: %s\n", input.c_str(), message.c_str());
    std::fflush(console.err);
}

enum class Outcome { done, failed, stopped };

Outcome run_one(const Options& options, const Console& console, const std::string& input) {
    const bool shapefile = format_of_label(options.format_label) == Format::shapefile;
    Outputs outputs{shapefile, {options.simplified, options.buffered}};
    if (options.simplified.empty()) {
        const fs::path folder = options.output_dir.empty() ? platform::path_from_utf8(input).parent_path()
                                                           : platform::path_from_utf8(options.output_dir);
        const OutputNames names = proposed_output_names(input, options.format_label, options.distance);
        outputs.targets = {platform::path_to_utf8(folder / platform::path_from_utf8(names.simplified)),
                           platform::path_to_utf8(folder / platform::path_from_utf8(names.buffered))};
    }
    if (!options.overwrite) {
        const std::string existing = outputs.existing();
        if (!existing.empty()) {
            report_on_input(console, input, "\"" + existing + "\" exists already; give --overwrite to replace it.");
            return Outcome::failed;
        }
    }

    // The writers' files are put in place together once both outputs are complete, or not at all.
    JointCommit both;
    InputDone done;
    std::string failure;
    {
        std::optional<ProgressLine> line;
        std::optional<WatchingProgress> watching;
        if (console.progress) {
            line.emplace(console.err, platform::path_to_utf8(platform::path_from_utf8(input).filename()));
            watching.emplace(*line);
        }
        try {
            done = process_input(options, input, outputs.targets);
        } catch (...) {
            failure = failure_text(std::current_exception());
        }
    }
    const auto report_stop = [&] {
        report_on_input(console, input, "stopped; nothing of it was written.");
        return Outcome::stopped;
    };
    if (stop_requested()) return report_stop();
    if (!failure.empty()) {
        report_on_input(console, input, failure);
        return Outcome::failed;
    }
    try {
        if (!both.commit()) return report_stop();
    } catch (const Error& e) {
        report_on_input(console, input, e.what());
        return Outcome::failed;
    }
    if (!options.quiet) {
        std::fprintf(console.out, "%s\n", done.summary.c_str());
        std::fflush(console.out);
    }
    if (!done.warning.empty()) report_on_input(console, input, done.warning);
    return Outcome::done;
}

}  // namespace

int run_batch(const Options& options, const Console& console) {
    const OnceAFolder once;
    bool failed = false;
    for (const std::string& input : options.inputs) {
        const Outcome outcome = run_one(options, console, input);
        // A stop that comes once an input is complete ends the batch before the next.
        if (outcome == Outcome::stopped || stop_requested()) return stopped;
        failed = failed || outcome == Outcome::failed;
    }
    return failed ? some_failed : all_done;
}

}  // namespace tarnquill::cli
