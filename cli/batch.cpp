#include "cli/batch.h"

#include "base/error.h"
#include "base/names.h"
#include "base/output_transaction.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "preview/picture.h"
#include "processing/format_table.h"
#include "processing/run_texts.h"
#include "processing/streamed_run.h"
#include "runview/run_layers.h"

#include <QBuffer>
#include <QImageWriter>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnquill::cli {
namespace {

namespace fs = std::filesystem;

// The two outputs of one input, and the files they consist of.
struct Outputs {
    std::array<std::string, 2> targets;
    // With --preview: NAME_preview.png beside the simplified output, NAME the input's name without its extension.
    std::string picture;
    std::vector<std::string> files;
};

Outputs outputs_of(const Options& options, const std::string& input, const FormatRow& format) {
    Outputs outputs{{options.simplified, options.buffered}, {}, {}};
    if (options.simplified.empty()) {
        const fs::path folder = options.output_dir.empty() ? platform::path_from_utf8(input).parent_path()
                                                           : platform::path_from_utf8(options.output_dir);
        const OutputNames names = proposed_output_names(input, options.format_label, options.distance);
        outputs.targets = {platform::path_to_utf8(folder / platform::path_from_utf8(names.simplified)),
                           platform::path_to_utf8(folder / platform::path_from_utf8(names.buffered))};
    }
    for (const std::string& target : outputs.targets) {
        for (std::string& file : output_files(target, format)) outputs.files.push_back(std::move(file));
    }
    if (options.preview) {
        fs::path name = platform::path_from_utf8(input).stem();
        name += "_preview.png";
        outputs.picture = platform::path_to_utf8(platform::path_from_utf8(outputs.targets[0]).parent_path() / name);
        outputs.files.push_back(outputs.picture);
    }
    return outputs;
}

// A file of the batch's, with the input it belongs to.
struct BatchFile {
    platform::FileIdentity identity;
    std::string input;
};

// Why an input's outputs can't be written, where another input of the batch or an earlier input's outputs
// stand in their way: none otherwise.
std::optional<std::string> clash(const Outputs& outputs, const std::vector<BatchFile>& inputs,
                                 const std::vector<BatchFile>& taken) {
    for (const std::string& file : outputs.files) {
        const platform::FileIdentity identity = platform::identity_of(platform::path_from_utf8(file));
        for (const BatchFile& input : inputs) {
            if (!platform::same_file(identity, input.identity)) continue;
            if (platform::same_file(identity, platform::identity_of(platform::path_from_utf8(input.input))))
                return "\"" + file + "\" is an input of this batch; it is not written over.";
            return "\"" + file + "\" is one of the files of \"" + input.input +
                   "\", an input of this batch; it is not written over.";
        }
        for (const BatchFile& earlier : taken) {
            if (platform::same_file(identity, earlier.identity)) {
                return "\"" + file + "\" is an output of \"" + earlier.input +
                       "\" in this batch already; it is not written twice.";
            }
        }
    }
    return std::nullopt;
}

// The first output file that exists, or none.
std::string existing(const Outputs& outputs) {
    std::error_code ignored;
    for (const std::string& file : outputs.files) {
        if (fs::exists(platform::path_from_utf8(file), ignored)) return file;
    }
    return {};
}

// What the outputs lack, with the options that remedy it and the run's command line with those options added,
// which replaces the outputs just written; empty when they lack nothing.
std::string command_line_check(const Options& options, const std::string& input, const Console& console,
                               const RunResult& result) {
    const std::string limit = std::to_string(simulator_vertex_limit);
    std::string check = output_check(result, {"Give --repair to keep them.", "Give --every-ring to write them.",
                                              "Give --max-vertices " + limit + " to cut them."});
    if (check.empty()) return check;
    RunOptions remedied = options.run;
    remedied.repair = remedied.repair || left_invalid_polygons_out(result);
    remedied.every_ring = remedied.every_ring || left_rings_out(result);
    if (over_vertex_limit(result)) remedied.max_vertices = simulator_vertex_limit;
    if (remedied == options.run) return check;
    std::vector<std::string> arguments{console.program, "--format",
                                       std::string(format_of_label(options.format_label)->name), "--distance",
                                       options.distance_text};
    if (!options.output_dir.empty()) arguments.insert(arguments.end(), {"--output-dir", options.output_dir});
    if (!options.simplified.empty())
        arguments.insert(arguments.end(), {"--simplified", options.simplified, "--buffered", options.buffered});
    for (std::string& argument : run_option_arguments(remedied)) arguments.push_back(std::move(argument));
    arguments.push_back("--overwrite");
    arguments.push_back(input);
    std::string command;
    for (const std::string& argument : arguments) {
        if (!command.empty()) command += ' ';
        command += platform::shell_quoted(argument);
    }
    return check + "\n\nTo do so, run it again as:\n   " + command;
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

// The fitted picture of the run's three sets, with the legend and a scale bar in metres on the ground where the
// working coordinates are known, written through a transaction of its own, which the input's joint commit takes.
void write_picture(RunLayers& layers, const Options& options, const std::string& target) {
    std::array<std::shared_ptr<const preview::Layer>, preview::layer_count> copies;
    preview::Box extent;
    for (const preview::LayerKind kind : preview::all_layers) {
        copies[preview::index_of(kind)] = layers.snapshot(kind);
        extent.add(copies[preview::index_of(kind)]->bounds());
    }
    preview::Picture picture(extent, QSize(options.preview_width, options.preview_height));
    for (const preview::LayerKind kind : preview::all_layers) picture.add(kind, *copies[preview::index_of(kind)]);
    std::optional<double> ground;
    if (const std::optional<DisplayedCoordinates> told = layers.told_coordinates(); told && !extent.empty()) {
        ground = ground_scale_at(*told, QPointF((extent.min_x + extent.max_x) / 2, (extent.min_y + extent.max_y) / 2));
    }
    const QImage image = picture.finish(ground);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) throw Error("Cannot write \"" + target + "\": " + writer.errorString().toStdString());
    OutputTransaction transaction;
    StagedFile& file = transaction.add(platform::path_from_utf8(target));
    const auto size = static_cast<std::size_t>(png.size());
    if (std::fwrite(png.constData(), 1, size, file.stream()) != size) file.fail_to_write();
    file.wrote(size);
    transaction.commit();
}

Outcome run_one(const Options& options, const Console& console, const std::string& input,
                const std::vector<BatchFile>& inputs, std::vector<BatchFile>& taken) {
    const FormatRow& format = *format_of_label(options.format_label);
    std::error_code ignored;
    if (input.empty() || !fs::exists(platform::path_from_utf8(input), ignored)) {
        report_on_input(console, input, "no such file");
        return Outcome::failed;
    }
    const Outputs outputs = outputs_of(options, input, format);
    if (const std::optional<std::string> problem = clash(outputs, inputs, taken)) {
        report_on_input(console, input, *problem);
        return Outcome::failed;
    }
    for (const std::string& file : outputs.files)
        taken.push_back({platform::identity_of(platform::path_from_utf8(file)), input});
    if (!options.overwrite) {
        const std::string file = existing(outputs);
        if (!file.empty()) {
            report_on_input(console, input, "\"" + file + "\" exists already; give --overwrite to replace it.");
            return Outcome::failed;
        }
    }

    // The writers' files are put in place together once both outputs are complete, or not at all.
    JointCommit both(options.overwrite);
    RunResult result;
    std::string failure;
    {
        std::optional<ProgressLine> line;
        std::optional<WatchingProgress> watching;
        if (console.progress) {
            line.emplace(console.err, platform::path_to_utf8(platform::path_from_utf8(input).filename()));
            watching.emplace(*line);
        }
        // The picture's display copies, made as the run passes its sets.
        std::optional<RunLayers> layers;
        if (options.preview) layers.emplace();
        try {
            result = stream_run({input, options.format_label, options.distance_text, options.run}, outputs.targets,
                                layers ? &*layers : nullptr);
            if (layers && !stop_requested()) write_picture(*layers, options, outputs.picture);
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
        std::fprintf(console.out, "%s\n", run_summary(result, options.run).c_str());
        std::fflush(console.out);
    }
    if (const std::string check = command_line_check(options, input, console, result); !check.empty())
        report_on_input(console, input, check);
    return Outcome::done;
}

}  // namespace

int run_batch(const Options& options, const Console& console) {
    const OnceAFolder once;
    // Every file of every input, a Shapefile's companions too.
    std::vector<BatchFile> inputs;
    for (const std::string& input : options.inputs) {
        std::vector<std::string> files{input};
        try {
            files = input_files(input);
        } catch (const Error&) {
            // An input no reader takes has only itself; it fails on its own turn.
        }
        for (const std::string& file : files)
            inputs.push_back({platform::identity_of(platform::path_from_utf8(file)), input});
    }
    std::vector<BatchFile> taken;
    bool failed = false;
    for (const std::string& input : options.inputs) {
        const Outcome outcome = run_one(options, console, input, inputs, taken);
        // A stop that comes once an input is complete ends the batch before the next.
        if (outcome == Outcome::stopped || stop_requested()) return stopped;
        failed = failed || outcome == Outcome::failed;
    }
    return failed ? some_failed : all_done;
}

}  // namespace tarnquill::cli
