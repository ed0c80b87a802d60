#pragma once

#include "processing/request.h"
#include "processing/result.h"
#include "processing/run_display.h"

#include <array>
#include <string>

namespace tarnquill {

// The steps of a run for one input, with nothing to ask between them: reads the input, simplifies it, writes
// the simplified output to targets[0], buffers and writes the buffered output to targets[1], a stretch of the
// file at a time, both outputs under construction at once, so that memory holds only the stretches under way.
// The outputs are made and committed on this thread (a JointCommit here takes them both). Fails with the
// failure the steps one after the other over the whole file meet first, and then nothing is committed; the
// request's distance and format must be ones the run takes. Ground metres in an input's own projected system
// hold the whole file until it has been read. A display, where given, is shown the input as it is read and each
// output a stretch at a time as it is written (see RunDisplay).
RunResult stream_run(const RunRequest& request, const std::array<std::string, 2>& targets,
                     RunDisplay* display = nullptr);

}  // namespace tarnquill
