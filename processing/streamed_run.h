#pragma once

#include "processing/data_set.h"
#include "processing/format_table.h"
#include "processing/output_stream.h"
#include "processing/run_steps.h"

#include <array>
#include <string>

namespace tarnquill {

// What a streamed run of one input came to: the vertex totals as read and once simplified (a set without
// polygons), and what each output holds.
struct StreamedRun {
    DataSet simplified;
    WrittenOutput simplified_written;
    WrittenOutput buffered_written;
};

// The steps of a run for one input, with nothing to ask between them: reads the input, simplifies it, writes
// the simplified output to targets[0], buffers and writes the buffered output to targets[1], a stretch of the
// file at a time, both outputs under construction at once, so that memory holds only the stretches under way.
// The outputs are made and committed on this thread (a JointCommit here takes them both). Fails with the
// failure the steps one after the other over the whole file meet first, and then nothing is committed.
// Ground metres in an input's own projected system hold the whole file until it has been read.
StreamedRun stream_run(const std::string& input, const std::array<std::string, 2>& targets, Format format,
                       double buffer_dist, const RunOptions& options);

}  // namespace tarnquill
