#pragma once

#include "processing/format_table.h"
#include "processing/output_stream.h"

#include <cstdint>
#include <string>

namespace tarnquill {

// One output of a run as it was written.
struct OutputResult {
    // As the front end chose it; empty when the output was not written.
    std::string path;
    WrittenOutput written;
};

// What a run did, for its front end to put into words.
struct RunResult {
    enum class Outcome {
        refused,       // an input check failed: nothing was read
        cancelled,     // the first save prompt was cancelled: nothing was written
        partly_saved,  // the second save prompt was cancelled: the simplified output was written
        saved,         // both outputs were written
        failed,        // a step failed; a simplified output written before stays
        stopped,       // stopped on request; nothing of this run's own was left but a saved simplified output
    };
    Outcome outcome = Outcome::failed;
    // Why it was refused or failed, as the user reads it.
    std::string message;

    // The input's format and the output's, and the buffer distance in metres.
    const FormatRow* input_format = nullptr;
    const FormatRow* format = nullptr;
    double distance = 0.0;
    // Positions as read (fn_vertex_count, summed), once simplified, and of the buffers.
    std::int64_t original_vertices = 0;
    std::int64_t simplified_vertices = 0;
    std::int64_t buffered_vertices = 0;

    // The input's features that reach no output.
    FeatureLosses losses;

    OutputResult simplified;
    OutputResult buffered;
};

}  // namespace tarnquill
