// tarnquill-cli: the steps of the window's run for a batch of files from the command line (see help_text).

#include "base/platform_console.h"
#include "base/platform_files.h"
#include "base/platform_memory.h"
#include "cli/batch.h"
#include "cli/options.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#ifndef TARNQUILL_VERSION
#error "the build gives the version"
#endif

int main(int argc, char** argv) {
    using namespace tarnquill;
    platform::restart_with_huge_page_heap(argv);
    platform::keep_freed_memory_for_reuse();
    platform::limit_memory_to_ceiling();
    platform::write_console_in_utf8();
    const std::vector<std::string> arguments = platform::arguments_utf8(argc, argv);
    const auto parsed = cli::parse_arguments(arguments);
    if (const auto* error = std::get_if<cli::UsageError>(&parsed)) {
        std::fprintf(stderr, "tarnquill-cli: %s\nTry 'tarnquill-cli --help' for more information.\n",
                     error->message.c_str());
        return cli::usage_error;
    }
    const cli::Options& options = std::get<cli::Options>(parsed);
    switch (options.action) {
        case cli::Options::Action::help: std::fputs(cli::help_text().c_str(), stdout); return cli::all_done;
        case cli::Options::Action::version: std::puts("tarnquill-cli " TARNQUILL_VERSION); return cli::all_done;
        case cli::Options::Action::run: break;
    }
    platform::stop_on_interrupt();
    const bool progress = !options.quiet && platform::is_terminal(stderr);
    // A program found on the search path goes by its name; one started from a folder by the whole path, so
    // that a command it suggests works wherever it is typed.
    const std::string started_as = argc > 0 ? argv[0] : "";
    const std::filesystem::path folder = platform::executable_folder();
    const std::string program = started_as.find_first_of("/\\") == std::string::npos || folder.empty()
                                    ? "tarnquill-cli"
                                    : platform::path_to_utf8(folder / platform::path_from_utf8(started_as).filename());
    return cli::run_batch(options, {stdout, stderr, progress, program});
}
