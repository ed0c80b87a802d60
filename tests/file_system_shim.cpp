// Loaded into a program with LD_PRELOAD by the tests, to stand for what a user's system may do to it, and to stop
// it at chosen points of its writes. The points are the calls that write, flush or name a file (the standard
// streams aside), counted from 1 in the order the program makes them:
// - TARNQUILL_KILL_AT_NAMING=N kills the program (SIGKILL) just before its N-th rename or link, between the
//   files of a replacement; TARNQUILL_KILL_AT_CALL=N just before its N-th call of any of these.
// - TARNQUILL_PAUSE_AT_NAMING=N or TARNQUILL_PAUSE_AT_CALL=N holds the program just before that call: it creates
//   the file TARNQUILL_PAUSED_MARK and goes on only once it has handled a SIGINT or SIGTERM (or, after ten minutes
//   without one, is killed).
// - TARNQUILL_CALLS_TO=FILE writes one letter for each call to FILE when the program exits: w a write, f a
//   flush of the C library's buffer, d a flush to the disk, c a close, n a rename or link.
// - TARNQUILL_FAIL_AT_NAMING=N makes its N-th rename or link and every one after it fail with EIO, as a file
//   system that has turned read-only or gone away does: a replacement fails, and so does putting it back.
// - TARNQUILL_FAIL_FLUSH_AT=N makes its N-th flush to the disk (fsync or fdatasync) fail with EIO, and that one
//   alone, as a disk whose write-back fails once does: the system reports such a failure to one flush only.
// - TARNQUILL_NO_UNNAMED_FILES=1 makes folders refuse unnamed files, as FAT and network shares do.
// - TARNQUILL_NO_RENAME_NOREPLACE=1 makes renameat2 fail with EINVAL, as file systems without it do.
// - TARNQUILL_CREATE_AT_NAMING=N creates the file TARNQUILL_CREATED_FILE just before the N-th rename or link, as
//   another program writing there meanwhile does.
// - TARNQUILL_NO_THREADS_AFTER_STAGING=1 makes every thread the program starts after its first try of an unnamed
//   file (the start of its first output) fail to start, as a system out of resources does.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

long number_in(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atol(value) : 0L;
}

// Where the program is to be killed or held; 0 for nowhere.
struct Points {
    long kill_at_naming = number_in("TARNQUILL_KILL_AT_NAMING");
    long fail_at_naming = number_in("TARNQUILL_FAIL_AT_NAMING");
    long pause_at_naming = number_in("TARNQUILL_PAUSE_AT_NAMING");
    long kill_at_call = number_in("TARNQUILL_KILL_AT_CALL");
    long pause_at_call = number_in("TARNQUILL_PAUSE_AT_CALL");
    long fail_flush_at = number_in("TARNQUILL_FAIL_FLUSH_AT");
    long create_at_naming = number_in("TARNQUILL_CREATE_AT_NAMING");
};
const Points& points() {
    static const Points chosen;
    return chosen;
}
bool pausing() { return points().pause_at_naming > 0 || points().pause_at_call > 0; }

// The program's own handlers of SIGINT and SIGTERM, and whether one of them has run.
struct sigaction program_handlers[2];
std::atomic<bool> stop_signal_handled{false};

int handler_slot(int number) { return number == SIGINT ? 0 : number == SIGTERM ? 1 : -1; }

void relay_signal(int number, siginfo_t* info, void* context) {
    const struct sigaction& handler = program_handlers[handler_slot(number)];
    if ((handler.sa_flags & SA_SIGINFO) != 0) {
        handler.sa_sigaction(number, info, context);
    } else {
        handler.sa_handler(number);
    }
    stop_signal_handled.store(true);
}

void pause_until_stopped() {
    if (const char* mark = std::getenv("TARNQUILL_PAUSED_MARK"); mark != nullptr) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    // A test signals at once; should it be gone, the program doesn't wait for ever.
    for (long waited_ms = 0; !stop_signal_handled.load(); ++waited_ms) {
        if (waited_ms == 600'000) raise(SIGKILL);
        const timespec moment{0, 1000000};
        nanosleep(&moment, nullptr);
    }
}

void reached(long at, long kill_at, long pause_at) {
    if (at == kill_at) raise(SIGKILL);
    if (at == pause_at) pause_until_stopped();
}

// Each call's letter, in order, for TARNQUILL_CALLS_TO.
constexpr long calls_kept = 1 << 22;
char call_letters[calls_kept];
std::atomic<long> calls{0};
std::atomic<long> namings{0};

void file_call(char letter) {
    const long at = ++calls;
    if (at <= calls_kept) call_letters[at - 1] = letter;
    reached(at, points().kill_at_call, points().pause_at_call);
}

// False when the flush to the disk is to fail.
bool flush_to_disk() {
    static std::atomic<long> flushes{0};
    file_call('d');
    return ++flushes != points().fail_flush_at;
}

// The file another program makes meanwhile.
void create_file_of_another_program() {
    const char* path = std::getenv("TARNQUILL_CREATED_FILE");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char text[] = "another program's";
    if (write(fd, text, sizeof text - 1) < 0) raise(SIGKILL);
    close(fd);
}

// False when the naming is to fail.
bool naming() {
    const long at = ++namings;
    if (at == points().create_at_naming) create_file_of_another_program();
    reached(at, points().kill_at_naming, points().pause_at_naming);
    file_call('n');
    return points().fail_at_naming == 0 || at < points().fail_at_naming;
}

__attribute__((destructor)) void write_call_letters() {
    const char* path = std::getenv("TARNQUILL_CALLS_TO");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const long count = calls.load() < calls_kept ? calls.load() : calls_kept;
    for (long written = 0; written < count;) {
        const ssize_t sent = write(fd, call_letters + written, static_cast<std::size_t>(count - written));
        if (sent <= 0) break;
        written += sent;
    }
    close(fd);
}

// A stream of the program's own files, not one of the standard streams.
bool own_file(std::FILE* stream) { return stream != nullptr && fileno(stream) > STDERR_FILENO; }

std::atomic<bool> staging_begun{false};

bool unnamed_refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE) return false;
    staging_begun.store(true);
    return std::getenv("TARNQUILL_NO_UNNAMED_FILES") != nullptr;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (!naming()) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    if (std::getenv("TARNQUILL_NO_RENAME_NOREPLACE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!naming()) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(from_folder, from, to_folder, to, flags);
}

extern "C" int link(const char* from, const char* to) {
    if (!naming()) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (staging_begun.load() && std::getenv("TARNQUILL_NO_THREADS_AFTER_STAGING") != nullptr) return EAGAIN;
    static const auto real =
        next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    return real(thread, attributes, start, argument);
}

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (!naming()) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(from_folder, from, to_folder, to, flags);
}

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream) {
    if (own_file(stream)) file_call('w');
    static const auto real = next<std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*)>("fwrite");
    return real(data, size, count, stream);
}

extern "C" int fflush(std::FILE* stream) {
    if (own_file(stream)) file_call('f');
    static const auto real = next<int (*)(std::FILE*)>("fflush");
    return real(stream);
}

// Closing a stream that writes sends what its buffer still holds.
extern "C" int fclose(std::FILE* stream) {
    if (own_file(stream) && (fcntl(fileno(stream), F_GETFL) & O_ACCMODE) != O_RDONLY) file_call('c');
    static const auto real = next<int (*)(std::FILE*)>("fclose");
    return real(stream);
}

extern "C" int fsync(int fd) {
    if (!flush_to_disk()) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    if (!flush_to_disk()) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
    file_call('d');
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    return real(fd, offset, length, flags);
}

// While the program is to pause, its handlers of SIGINT and SIGTERM are called through one that notes that they
// ran.
extern "C" int sigaction(int number, const struct sigaction* action, struct sigaction* old) {
    static const auto real = next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    const int slot = handler_slot(number);
    const bool handled = action != nullptr && ((action->sa_flags & SA_SIGINFO) != 0 ||
                                               (action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN));
    if (!pausing() || slot < 0 || !handled) return real(number, action, old);
    program_handlers[slot] = *action;
    struct sigaction relayed = *action;
    relayed.sa_flags |= SA_SIGINFO;
    relayed.sa_sigaction = &relay_signal;
    return real(number, &relayed, old);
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
