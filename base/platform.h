#pragma once

// Everything that differs between Windows and POSIX systems lives behind the functions of the platform_* headers,
// one concern each; this one brings them all, for code that uses several.
#include "base/platform_console.h"
#include "base/platform_files.h"
#include "base/platform_memory.h"
#include "base/platform_processes.h"
