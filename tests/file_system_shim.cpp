// Loaded into a program with LD_PRELOAD by the tests, to stand for what a user's system may do to it:
// TARNQUILL_KILL_AT_NAMING=N kills the program (SIGKILL) just before its N-th rename or link, between the files
// of a replacement; TARNQUILL_NO_UNNAMED_FILES=1 makes folders refuse unnamed files, as FAT and network shares
// do.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

void count_naming() {
    static long count = 0;
    static const long kill_at = [] {
        const char* value = std::getenv("TARNQUILL_KILL_AT_NAMING");
        return value != nullptr ? std::atol(value) : 0L;
    }();
    if (kill_at > 0 && ++count == kill_at) raise(SIGKILL);
}

bool unnamed_refused(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE && std::getenv("TARNQUILL_NO_UNNAMED_FILES") != nullptr;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    count_naming();
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    count_naming();
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(from_folder, from, to_folder, to, flags);
}

namespace {

// open and open64 with the mode that comes with a file being made.
int open_unless_refused(const char* name, const char* path, int flags, va_list arguments) {
    if (unnamed_refused(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const mode_t mode =
        (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_unless_refused("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_unless_refused("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}
