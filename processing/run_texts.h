#pragma once

#include "processing/request.h"
#include "processing/result.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The files of an input: the file itself, and for a format with companions those beside it (a Shapefile's
// index, table and coordinate system).
std::vector<std::string> input_files(const std::string& input);

// The message that refuses an output at `target` in the format whose files would take the place of one of the
// input's, by identity (another spelling of the path, or a link, counts), or none.
std::optional<std::string> replaces_input(const std::string& target, const FormatRow& format, const std::string& input);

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

// What a front end tells the user to do about each kind of loss, as a sentence of its own.
struct Remedies {
    std::string repair;      // for invalid polygons left out
    std::string every_ring;  // for holes and parts an outline writer left out
    std::string cut;         // for polygons over the format's vertex limit
};

// What of the input a run's outputs don't hold, and what the simulator won't show of them: the input's features
// left out, by why, with the numbers of the first few; the holes and parts left out of each output written (none
// for a buffered output that was skipped); the polygons over the format's vertex limit; each kind with its
// remedy. Empty when the outputs hold everything.
std::string output_check(const RunResult& result, const Remedies& remedies);

// Whether the run left invalid polygons out, left holes or parts out of an output, or wrote polygons over the
// vertex limit: the kinds of loss an option remedies.
bool left_invalid_polygons_out(const RunResult& result);
bool left_rings_out(const RunResult& result);
bool over_vertex_limit(const RunResult& result);

// The text of a failure of a run's steps: its message, or the one for want of memory.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace tarnquill
