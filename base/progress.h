#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnquill {

// Sees the progress of a run: its stages one after the other, each with the units of work it has (bytes of
// the input for reading, polygons for the others), and how far each has come.
class ProgressWatcher {
public:
    virtual ~ProgressWatcher() = default;
    virtual void stage_started(std::string_view stage, std::uint64_t total) = 0;
    // Units done so far of the stage's total; told each time another whole percent is done. Called from any
    // thread, one call at a time.
    virtual void advanced(std::uint64_t done, std::uint64_t total) = 0;
};

// Shows the progress of the runs of this process to the watcher for as long as it lives; one at a time.
class WatchingProgress {
public:
    explicit WatchingProgress(ProgressWatcher& watcher);
    ~WatchingProgress();
    WatchingProgress(const WatchingProgress&) = delete;
    WatchingProgress& operator=(const WatchingProgress&) = delete;
};

// Called by the stages: the run as a stage starts, readers, writers and the geometry steps as work gets done
// (from any thread). Both cost an atomic addition or two while nobody watches.
void progress_stage(std::string_view stage, std::uint64_t total);
void progress_advance(std::uint64_t units);

// What a run stopped on request fails with.
class Stopped : public Error {
public:
    Stopped() : Error("Stopped on request.") {}
};

// Asks the run in progress to stop: the next piece of work it comes to fails with Stopped, and so does every
// later run until the request is withdrawn. Running GEOS calls end early where GEOS looks for its interrupt
// (base/geometry.h). Safe to call from a signal handler. Withdrawn between runs only, with no GEOS call
// running.
void request_stop() noexcept;
void withdraw_stop_request() noexcept;
bool stop_requested() noexcept;
// Fails with Stopped when a stop was requested; the parallel maps check before every item, progress_advance
// on every call.
void stop_if_requested();

// For a loop that can run long on one polygon: told of its work as it goes (positions looked at), it calls
// stop_if_requested once per stop_check_units of it, so that the loop notices a stop within a millisecond or so
// at the cost of an addition per step.
class StopCheck {
public:
    static constexpr std::size_t stop_check_units = std::size_t{1} << 16;
    void after(std::size_t units) {
        units_ += units;
        if (units_ < stop_check_units) return;
        units_ = 0;
        stop_if_requested();
    }

private:
    std::size_t units_ = 0;
};

}  // namespace tarnquill
