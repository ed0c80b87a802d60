#pragma once

// windows.h as the platform units take it: without its rarely used parts, and without the min and max macros
// that would stand in for std::min and std::max. Nothing elsewhere.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
