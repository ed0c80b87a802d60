// Headless driver: runs the processing run with a scripted port and prints every port call, one per line.
//
//   run_pipeline --input PATH --format LABEL --distance TEXT --save-simplified PATH --save-buffered PATH
//                [--timings] [the command line's run options: --max-vertices N, --ground-metres, ...]
//
// An empty save path answers that prompt with cancel. The command line's run options ask the run what they ask
// of it there, read by the command line's own parser. --timings adds the wall time, busy cores and memory of each
// stage on stderr.
// TARNQUILL_THREADS=N in the environment forces N worker threads (1: the plain sequential run).
// An interrupt (SIGINT, SIGTERM) asks the run to stop as the window's Cancel does, so that the time from a
// stop to the run's end can be measured.

#include "base/output_transaction.h"
#include "base/parallel.h"
#include "base/platform_console.h"
#include "base/platform_memory.h"
#include "cli/options.h"
#include "processing/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace tarnquill;

std::string escaped(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void print_call(const char* operation, const std::vector<std::string>& arguments) {
    std::string line = operation;
    for (const std::string& a : arguments) {
        line += '\t';
        line += escaped(a);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

struct ScriptedPort : UiPort {
    std::vector<std::string> save_answers;
    std::size_t prompts = 0;

    void set_status(const std::string& text, Colour colour) override {
        print_call("set_status", {text, colour_name(colour)});
    }
    void flush() override { print_call("flush", {}); }
    std::string ask_save_path(const std::string& title, const std::string& default_extension,
                              const std::string& filter_label, const std::string& filter_pattern,
                              const std::string& initial_file_name) override {
        print_call("ask_save_path", {title, default_extension, filter_label, filter_pattern, initial_file_name});
        return prompts < save_answers.size() ? save_answers[prompts++] : std::string();
    }
    void show_error(const std::string& title, const std::string& message) override {
        print_call("show_error", {title, message});
    }
    void show_warning(const std::string& title, const std::string& message) override {
        print_call("show_warning", {title, message});
    }
    void show_info(const std::string& title, const std::string& message) override {
        print_call("show_info", {title, message});
    }
};

// "resident MB / peak MB" from /proc, or nothing where there is no /proc.
std::string memory_now() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return "";
    long resident = -1;
    long peak = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) resident = std::atol(line + 6);
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
    }
    std::fclose(status);
    return std::to_string(resident / 1024) + " MB now, " + std::to_string(peak / 1024) + " MB peak";
}

// Processor seconds of every thread of the process so far.
double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct StageTimes : StageObserver {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double last_processor = processor_seconds();
    void stage_finished(std::string_view stage) override {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last).count();
        const double processor = processor_seconds();
        std::fprintf(stderr, "%.*s\t%.3f s\t%.2f cores busy\t%s\n", static_cast<int>(stage.size()), stage.data(),
                     seconds, seconds > 0 ? (processor - last_processor) / seconds : 0.0, memory_now().c_str());
        last = now;
        last_processor = processor;
    }
};

int usage() {
    std::string options;
    for (const tarnquill::cli::RunOptionFlag& flag : tarnquill::cli::run_option_flags()) {
        options += " [";
        options += flag.name;
        if (!flag.value_name.empty()) {
            options += ' ';
            options += flag.value_name;
        }
        options += ']';
    }
    std::fprintf(stderr,
                 "usage: run_pipeline --input PATH --format LABEL --distance TEXT --save-simplified PATH "
                 "--save-buffered PATH [--timings]%s\n",
                 options.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnquill;
    platform::restart_with_huge_page_heap(argv);
    platform::keep_freed_memory_for_reuse();
    platform::limit_memory_to_ceiling();
    ScriptedPort port;
    port.save_answers.resize(2);
    bool timings = false;
    RunRequest request;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--timings") {
            timings = true;
            continue;
        }
        if (const cli::RunOptionFlag* flag = cli::run_option_flag(option)) {
            std::string value;
            if (!flag->value_name.empty()) {
                if (i + 1 >= argc) return usage();
                value = argv[++i];
            }
            if (const std::optional<std::string> refused = flag->set(value, request.options)) {
                std::fprintf(stderr, "run_pipeline: %s\n", refused->c_str());
                return usage();
            }
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--input")
            request.input = value;
        else if (option == "--format")
            request.format_label = value;
        else if (option == "--distance")
            request.distance_text = value;
        else if (option == "--save-simplified")
            port.save_answers[0] = value;
        else if (option == "--save-buffered")
            port.save_answers[1] = value;
        else
            return usage();
    }
    if (const char* threads = std::getenv("TARNQUILL_THREADS")) {
        force_worker_count(static_cast<unsigned>(std::strtoul(threads, nullptr, 10)));
    }
    StageTimes times;
    const OnceAFolder once;
    platform::stop_on_interrupt();
    run_simplification(port, request, timings ? &times : nullptr);
    return 0;
}
