#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

// Everything that differs between Windows and POSIX systems lives behind these functions. Paths travel through
// the program as UTF-8 text, whatever the system's own encoding of file names.
namespace tarnquill::platform {

// The folder of the running program's executable file, or an empty path when the system can't tell.
std::filesystem::path executable_folder();

// A path from UTF-8 text, and back.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// std::fopen for a path named in UTF-8 (Windows' fopen reads names in the ANSI code page); null with errno set
// on failure.
std::FILE* open_file_utf8(const std::filesystem::path& path, const char* mode);
std::FILE* open_file_utf8(const std::string& utf8_path, const char* mode);

// GEOS allocates and frees a great deal. The C library's allocator would hand freed memory back to the system
// at once and fetch fresh pages soon after, each page a fault; this makes it keep up to 256 MB of freed memory
// for reuse. A no-op where the allocator isn't glibc's. The program calls it once at its start.
void keep_freed_memory_for_reuse();
// Hands the memory kept for reuse back to the system, once a run is over and the program waits.
void release_kept_memory();

}  // namespace tarnquill::platform
