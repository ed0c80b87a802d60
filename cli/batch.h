#pragma once

#include "base/platform_console.h"
#include "cli/options.h"

#include <cstdio>
#include <string>

namespace tarnquill::cli {

// Where a batch reports: summaries to out, failures to err, and the progress line on err when `progress`; and
// how a command line names the program, for commands it tells the user to run.
struct Console {
    std::FILE* out;
    std::FILE* err;
    bool progress;
    std::string program = "tarnquill-cli";
};

// Exit statuses.
inline constexpr int all_done = 0;
inline constexpr int some_failed = 1;
inline constexpr int usage_error = 2;
inline constexpr int stopped = platform::interrupted_status;

// Runs every input through the steps of the window's run, without its prompts, one after the other, and gives
// the exit status. Each input's two outputs are one transaction (base/output_transaction.h): they take their
// targets' names together once both are written, so a failed or stopped input leaves no file of its own.
// Without --overwrite no existing file is replaced, not even one that appears while the input is worked on; an
// input whose outputs would take the place of another input of the batch, or of an earlier input's outputs,
// fails before any work. A stop request ends the batch.
int run_batch(const Options& options, const Console& console);

}  // namespace tarnquill::cli
