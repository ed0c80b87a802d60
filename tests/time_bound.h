#pragma once

#include <time.h>

namespace tarnquill::testing {

// The bound on work that hostile input could blow up: quadratic or exponential work. Each bounded piece of work
// takes well under a second in optimised builds and a few seconds in sanitizer and unoptimised ones, so only a
// blowup crosses a bound of minutes. It bounds the processor time the process spends, all its threads together,
// not the time on the clock: the suites run side by side on machines that others use as well, which stretches
// the time a piece of work takes but not the work. A wait that never ends spends nothing; ctest's timeout ends it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
inline constexpr double blowup_seconds = 600;
#else
inline constexpr double blowup_seconds = 60;
#endif

// The bound on a wait for what comes at once unless the code is broken, such as another thread's start or a
// fraction of a second of its work: only a wait that never ends reaches it, however busy the machine is.
inline constexpr double hang_seconds = 300;
inline constexpr int hang_milliseconds = static_cast<int>(hang_seconds * 1000);

// The processor time the process has spent so far, all its threads together (MinGW-w64's threads library has
// the same clock).
inline double processor_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double processor_seconds_since(double start) { return processor_seconds() - start; }

}  // namespace tarnquill::testing
