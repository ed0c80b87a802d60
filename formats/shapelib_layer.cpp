#include "formats/shapelib_layer.h"

#include "base/platform_files.h"
#include "base/platform_processes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarnquill {
namespace {

// shapelib reports through hooks that get no user pointer, so each of our calls collects what they report
// per thread, in the thread's own report or the one a ShapelibReportsTo names.
ShapelibReport*& current_report() {
    return platform::per_thread([]() -> ShapelibReport* { return nullptr; });
}
ShapelibReport& status() {
    ShapelibReport* named = current_report();
    return named != nullptr ? *named : platform::per_thread([] { return ShapelibReport(); });
}

// Paths are UTF-8; where shapelib's plain hooks would read them in another encoding (Windows), it has UTF-8 ones.
const SAHooks& default_hooks() {
    static const SAHooks hooks = [] {
        SAHooks h{};
#ifdef SHPAPI_UTF8_HOOKS
        SASetupUtf8Hooks(&h);
#else
        SASetupDefaultHooks(&h);
#endif
        return h;
    }();
    return hooks;
}

// Called from inside shapelib: nothing may escape.
void keep_error(const char* message) noexcept {
    try {
        std::string& error = status().error;
        if (error.empty()) error = message != nullptr ? message : "unknown shapelib error";
    } catch (...) {
    }
}

void note_io_failure() noexcept {
    int& io_errno = status().io_errno;
    if (io_errno == 0) io_errno = errno != 0 ? errno : EIO;
}

// shapelib seeks before every record it writes, nearly always to where the file already stands, and a stdio
// seek flushes the buffer with a system call each time. Between two writes a seek to the current position
// changes nothing, so it is skipped; files in such a run of writes are listed here with their position.
struct WritePosition {
    SAFile file;
    SAOffset position;
};
std::vector<WritePosition>& write_runs() {
    return platform::per_thread([] { return std::vector<WritePosition>(); });
}

std::vector<WritePosition>::iterator write_run_of(std::vector<WritePosition>& runs, SAFile file) {
    return std::find_if(runs.begin(), runs.end(), [&](const WritePosition& w) { return w.file == file; });
}

void end_write_run(SAFile file) noexcept {
    std::vector<WritePosition>& runs = write_runs();
    const auto run = write_run_of(runs, file);
    if (run != runs.end()) runs.erase(run);
}

// The staged file that each stream shapelib opened on this thread writes, so that its writes count as the
// file's (StagedFile::wrote).
struct StagedStream {
    SAFile stream;
    StagedFile* file;
};
std::vector<StagedStream>& staged_streams() {
    return platform::per_thread([] { return std::vector<StagedStream>(); });
}

std::vector<StagedStream>::iterator staged_stream_of(std::vector<StagedStream>& streams, SAFile file) {
    return std::find_if(streams.begin(), streams.end(), [&](const StagedStream& s) { return s.stream == file; });
}

SAOffset tracked_write(void* data, SAOffset size, SAOffset count, SAFile file) noexcept {
    std::vector<WritePosition>& runs = write_runs();
    auto run = write_run_of(runs, file);
    if (run == runs.end()) {
        try {
            runs.push_back({file, default_hooks().FTell(file)});
            run = runs.end() - 1;
        } catch (...) {
        }
    }
    const SAOffset written = default_hooks().FWrite(data, size, count, file);
    if (written != count) note_io_failure();
    if (run != runs.end()) run->position += written * size;
    std::vector<StagedStream>& streams = staged_streams();
    if (const auto staged = staged_stream_of(streams, file); staged != streams.end()) {
        staged->file->wrote(static_cast<std::uint64_t>(written * size));
    }
    return written;
}

SAOffset tracked_seek(SAFile file, SAOffset offset, int whence) noexcept {
    std::vector<WritePosition>& runs = write_runs();
    const auto run = write_run_of(runs, file);
    if (run != runs.end() && whence == SEEK_SET && run->position == offset) return 0;
    end_write_run(file);
    return default_hooks().FSeek(file, offset, whence);
}

SAOffset tracked_read(void* data, SAOffset size, SAOffset count, SAFile file) noexcept {
    end_write_run(file);
    return default_hooks().FRead(data, size, count, file);
}

int tracked_flush(SAFile file) noexcept {
    end_write_run(file);
    return default_hooks().FFlush(file);
}

// While a Shapefile is written, shapelib opens its files by their temporary names (StagedFile::temporary): an
// unnamed one gets another stream on its staged file (a C stream, as the system's shapelib takes them; no
// file is unnamed on Windows, whose hooks wrap their streams), a named one is opened by that name. The first
// opening of each is for writing, while it is empty.
std::vector<StagedFile*>& staged_files() {
    return platform::per_thread([] { return std::vector<StagedFile*>(); });
}

SAFile opened(const char* name, const char* mode) noexcept {
    StagedFile* staged = nullptr;
    if (name != nullptr && mode != nullptr) {
        for (StagedFile* file : staged_files()) {
            try {
                if (platform::path_to_utf8(file->temporary()) == name) staged = file;
            } catch (...) {
                errno = ENOMEM;
                return nullptr;
            }
        }
    }
    const SAFile stream =
        staged != nullptr && staged->unnamed()
            ? reinterpret_cast<SAFile>(platform::open_again(staged->stream(), mode[0] == 'w' ? "w+b" : mode))
            : default_hooks().FOpen(name, mode);
    if (stream != nullptr && staged != nullptr) {
        try {
            staged_streams().push_back({stream, staged});
        } catch (...) {
            // The file's writes then go without being counted, and its data goes to the disk at commit alone.
        }
    }
    return stream;
}

int checked_close(SAFile file) noexcept {
    end_write_run(file);
    std::vector<StagedStream>& streams = staged_streams();
    if (const auto staged = staged_stream_of(streams, file); staged != streams.end()) streams.erase(staged);
    const int result = default_hooks().FClose(file);
    if (result != 0) note_io_failure();
    return result;
}

}  // namespace

SAHooks fresh_hooks() {
    status() = ShapelibReport();
    SAHooks hooks = default_hooks();
    hooks.Error = &keep_error;
    // shapelib leaves some writes unchecked and its closing functions report nothing: these note failures.
    hooks.FWrite = &tracked_write;
    hooks.FClose = &checked_close;
    hooks.FSeek = &tracked_seek;
    hooks.FRead = &tracked_read;
    hooks.FFlush = &tracked_flush;
    hooks.FOpen = &opened;
    return hooks;
}

bool shapelib_failed() {
    const ShapelibReport& reported = status();
    return !reported.error.empty() || reported.io_errno != 0;
}

std::string shapelib_message(std::string_view fallback) {
    const ShapelibReport& reported = status();
    if (!reported.error.empty()) return reported.error;
    if (reported.io_errno != 0) return std::strerror(reported.io_errno);
    return std::string(fallback);
}

ShapelibReportsTo::ShapelibReportsTo(ShapelibReport& report) : outer_(current_report()) { current_report() = &report; }

ShapelibReportsTo::~ShapelibReportsTo() { current_report() = outer_; }

ShapelibOpensStaged::ShapelibOpensStaged(std::span<StagedFile* const> files) {
    staged_files().assign(files.begin(), files.end());
}

ShapelibOpensStaged::~ShapelibOpensStaged() { staged_files().clear(); }

}  // namespace tarnquill
