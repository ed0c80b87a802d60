#pragma once

#include <chrono>

namespace tarnquill::testing {

// The bound on work that hostile input could blow up: quadratic or exponential work, or a wait that never ends.
// Each bounded piece of work takes well under a second in optimised builds and a few seconds in sanitizer and
// unoptimised ones, so only a blowup or a hang crosses a bound of minutes, however busy or short of memory the
// machine is; the larger one still ends a test well before ctest's 1500 s do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
inline constexpr double blowup_seconds = 600;
#else
inline constexpr double blowup_seconds = 60;
#endif

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarnquill::testing
