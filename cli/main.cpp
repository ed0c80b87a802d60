// tarnquill-cli: the steps of the window's run for a batch of files from the command line (see help_text).

#include "base/platform_console.h"
#include "base/platform_memory.h"
#include "cli/batch.h"
#include "cli/options.h"

#include <cstdio>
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
    return cli::run_batch(options, {stdout, stderr, progress});
}
