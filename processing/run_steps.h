#pragma once

#include "processing/data_set.h"
#include "processing/format_table.h"
#include "processing/geometry_rules.h"
#include "processing/output_stream.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// The steps of a run and the checks and texts around them: the window's run (processing/run.h) puts prompts
// between them, the command line composes them for each input of a batch.
namespace tarnquill {

// What the command line can ask of a run beyond the window's controls; the window's run uses the defaults.
struct RunOptions {
    // Every polygon as written with more vertices than this is cut into pieces of at most this many.
    std::optional<std::int64_t> max_vertices;
    // The tolerance and the buffer distance are metres on the ground, not units of the working coordinates.
    bool ground_metres = false;
    // Segments per quarter circle in the buffer's round corners.
    int arc_segments = default_arc_segments;
};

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

// Reads the input's valid polygons into working coordinates, simplified at 1 m keeping their topology: the
// progress stage "Reading".
DataSet read_and_simplify(const std::string& path, const RunOptions& options);

// The buffered set of a run while it waits for its prompt: held compactly for the text formats, whose buffers are
// most of a large file's memory; as GEOS geometries for a Shapefile, whose writer reads each geometry's rings
// and would wait for them to be made again.
struct BufferedSet {
    CompactSet compact;
    DataSet geometries;
};

// Each simplified polygon grown by the distance, for an output of the format; the simplified polygons go as
// they are grown: the progress stage "Buffering".
BufferedSet buffer_simplified(DataSet& simplified, double buffer_dist, Format format, const RunOptions& options);

// One output of the set: written as the progress stage of that name, its polygons first cut to the vertex
// limit when one is asked (a set whose polygons are not kept hands them to the cut instead of a copy), then put
// in the target's place on a thread of its own while the run goes on to its next step, as a file that replaces
// another waits for its data to reach the disk first, a while the run can spend on other work. For outputs that
// no JointCommit is to take. Destroyed before wait(), it still waits for the commit.
class CommittingOutput {
public:
    CommittingOutput(DataSet& data, bool keep_polygons, const std::string& path, Format format,
                     const RunOptions& options, std::string_view stage);
    // The same for a buffered set, whose polygons go as they are written.
    CommittingOutput(BufferedSet& data, const std::string& path, Format format, const RunOptions& options,
                     std::string_view stage);
    CommittingOutput(const CommittingOutput&) = delete;
    CommittingOutput& operator=(const CommittingOutput&) = delete;

    // Returns once the output is in place, or fails as its commit did.
    WrittenOutput wait();

private:
    void commit_aside();

    std::optional<OutputStream> out_;
    std::exception_ptr failure_;
    std::jthread committing_;
};

// The summary of a run that wrote both outputs: their paths, the vertex totals before and after simplification,
// and lines for what the command line asked beyond the window's run.
std::string run_summary(std::string_view format_label, const std::string& simplified_path,
                        const std::string& buffered_path, double buffer_dist, const DataSet& simplified,
                        const RunOptions& options, const WrittenOutput& simplified_written,
                        const WrittenOutput& buffered_written);

// The warning a run shows after its summary when an FSData output holds polygons the simulator doesn't display:
// how many in each output written (the buffered count absent when that output was skipped), and the command
// that cuts them.
std::string vertex_limit_warning(std::int64_t simplified_over, std::optional<std::int64_t> buffered_over,
                                 const std::string& input_path, double buffer_dist);

// The text of the general failure path for a failure of a run's steps: its message, or the one for want of
// memory.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace tarnquill
