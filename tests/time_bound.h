#pragma once

#include <chrono>

namespace tarnquill::testing {

// Time bounds in the tests hold for optimised builds; sanitizer and unoptimised builds run many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
inline constexpr double time_scale = 25.0;
#else
inline constexpr double time_scale = 1.0;
#endif

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarnquill::testing
