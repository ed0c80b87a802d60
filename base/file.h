#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace tarnquill {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
// An open C stream, closed when it goes.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file named in UTF-8 or fails with an Error naming the path and the system's reason.
File open_file(const std::string& path, const char* mode);

}  // namespace tarnquill
