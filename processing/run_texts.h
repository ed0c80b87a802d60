#pragma once

#include "processing/request.h"
#include "processing/result.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

// The checks of a run's inputs and the texts both front ends make of a run's result.
namespace tarnquill {

// The message that refuses an input path (empty, or naming nothing that exists), or none.
std::optional<std::string> input_problem(const std::string& path);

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

// The summary of a run that wrote both outputs: their paths, the vertex totals before and after simplification,
// and lines for what its options did.
std::string run_summary(const RunResult& result, const RunOptions& options);

// Whether an output of the run holds polygons over its format's vertex limit, and the warning that says how many
// in each output written (none for a buffered output that was skipped), ending in `remedy`, which tells how to
// cut them.
bool over_vertex_limit(const RunResult& result);
std::string vertex_limit_warning(const RunResult& result, std::string_view remedy);

// The text of a failure of a run's steps: its message, or the one for want of memory.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace tarnquill
