/*
 * Opens a C stream, ruling out folders first, and reports failure as an Error.
 */
#include "base/file.h"

#include "base/error.h"
#include "base/platform_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tarnquill {

File open_file(const std::string& path, const char* mode) {
    std::error_code ec;
    const std::filesystem::path native = platform::path_from_utf8(path);
    // With an error code, a path that doesn't exist yet throws nothing here and goes on to the
    // open.
    if (std::filesystem::is_directory(native, ec)) throw Error("Cannot open \"" + path + "\": it is a folder.");
    File file(platform::open_file_utf8(native, mode));
    if (!file) throw Error("Cannot open \"" + path + "\": " + std::strerror(errno));
    return file;
}

}  // namespace tarnquill
