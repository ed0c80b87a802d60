#include "base/platform.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, whose declarations it builds on.
#include <shellapi.h>
#endif

#include "base/progress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnquill::platform {

std::filesystem::path executable_folder() {
#if defined(_WIN32)
    // The name can be longer than MAX_PATH; a result that fills the buffer may be cut off.
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) return std::filesystem::path(std::wstring(name.data(), length)).parent_path();
        name.resize(name.size() * 2);
    }
#elif defined(__linux__)
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
#else
    return {};
#endif
}

unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool process_running(unsigned long id) {
#ifdef _WIN32
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    if (id == 0 || id > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 checks only whether the process could be signalled; EPERM means it runs under another user.
    return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
#endif
}

std::filesystem::path bundled_share_folder() {
    const std::filesystem::path folder = executable_folder();
    if (folder.empty()) return folder;
#ifdef _WIN32
    return folder / "share";
#else
    return folder.parent_path() / "share";
#endif
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* open_file_utf8(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    const std::string_view letters(mode);
    if (letters.find('x') != std::string_view::npos) {
        // The C library's fopen knows no "x"; the same through the exclusive create of _wopen.
        const bool update = letters.find('+') != std::string_view::npos;
        const int flags = _O_CREAT | _O_EXCL | _O_BINARY | (update ? _O_RDWR : _O_WRONLY);
        const int descriptor = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
        if (descriptor < 0) return nullptr;
        std::FILE* file = _fdopen(descriptor, update ? "w+b" : "wb");
        if (file == nullptr) _close(descriptor);
        return file;
    }
    // Mode letters are ASCII.
    const std::wstring wide_mode(letters.begin(), letters.end());
    return _wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

std::FILE* open_file_utf8(const std::string& utf8_path, const char* mode) {
    return open_file_utf8(path_from_utf8(utf8_path), mode);
}

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec,
                 bool write_through) {
#ifdef _WIN32
    // The C library's rename reports every failure as one of two errno values; the system's own code says
    // what went wrong (a file held open by another program, say).
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
        ec.clear();
    } else {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    }
#else
    (void)write_through;
    std::filesystem::rename(from, to, ec);
#endif
}

std::FILE* open_unnamed_file(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
    // The name comes through /proc/self/fd; without it an unnamed file could never get one.
    if (access("/proc/self/fd", X_OK) != 0) return nullptr;
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) close(fd);
    return file;
#else
    (void)folder;
    errno = ENOTSUP;
    return nullptr;
#endif
}

std::FILE* open_again(std::FILE* file, const char* mode) {
#ifdef _WIN32
    (void)file;
    (void)mode;
    errno = ENOTSUP;
    return nullptr;
#else
    if (std::fflush(file) != 0) return nullptr;
    const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::FILE* again = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, mode) : nullptr;
    if (again == nullptr) close(fd);
    return again;
#endif
}

void name_unnamed_file(std::FILE* file, const std::filesystem::path& name, std::error_code& ec) {
#ifdef O_TMPFILE
    const std::string link = "/proc/self/fd/" + std::to_string(fileno(file));
    if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        ec.clear();
    } else {
        ec.assign(errno, std::generic_category());
    }
#else
    (void)file;
    (void)name;
    ec = std::make_error_code(std::errc::not_supported);
#endif
}

namespace {

#ifdef _WIN32
void flush_handle(HANDLE handle, std::error_code& ec) {
    if (FlushFileBuffers(handle)) {
        ec.clear();
    } else {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    }
}
#else
void flush_descriptor(int fd, std::error_code& ec) {
    if (fdatasync(fd) == 0) {
        ec.clear();
    } else {
        ec.assign(errno, std::generic_category());
    }
}
#endif

}  // namespace

void flush_to_disk(std::FILE* file, std::error_code& ec) {
#ifdef _WIN32
    flush_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), ec);
#else
    flush_descriptor(fileno(file), ec);
#endif
}

void flush_to_disk(const std::filesystem::path& file, std::error_code& ec) {
#ifdef _WIN32
    // Flushing takes a handle that may write.
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        return;
    }
    flush_handle(handle, ec);
    CloseHandle(handle);
#else
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return;
    }
    flush_descriptor(fd, ec);
    close(fd);
#endif
}

void flush_folder_to_disk(const std::filesystem::path& folder, std::error_code& ec) {
#ifdef _WIN32
    (void)folder;
    ec.clear();
#else
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return;
    }
    ec.clear();
    if (fsync(fd) != 0) ec.assign(errno, std::generic_category());
    close(fd);
#endif
}

void keep_freed_memory_for_reuse() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    // Blocks up to 32 MB come from the reused heap rather than from mappings of their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

void release_kept_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

namespace {

// The system's share of the memory the heap could have: an eighth, at least 512 MB, never more than half.
std::uint64_t heap_share(std::uint64_t total) {
    constexpr std::uint64_t least_room = std::uint64_t{512} << 20;
    return total - std::min(std::max(total / 8, least_room), total / 2);
}

// A limit file's bytes; none for "max", an empty file or one that says something else.
std::optional<std::uint64_t> group_limit_bytes(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::uint64_t> data_ceiling(const MemoryFacts& facts) {
    std::optional<std::uint64_t> memory;
    if (facts.physical != 0) memory = facts.physical;
    for (const std::string& text : facts.group_limits) {
        // Version 1 says "no limit" with the largest page-aligned number, which the physical memory undercuts.
        if (const std::optional<std::uint64_t> bytes = group_limit_bytes(text))
            memory = std::min(memory.value_or(*bytes), *bytes);
    }
    std::optional<std::uint64_t> ceiling;
    if (memory) {
        const std::uint64_t share = heap_share(*memory);
        ceiling = facts.data_in_use > std::numeric_limits<std::uint64_t>::max() - share
                      ? std::numeric_limits<std::uint64_t>::max()
                      : facts.data_in_use + share;
    }
    for (const std::optional<std::uint64_t>& caller : {facts.data_limit, facts.address_space_limit}) {
        if (caller) ceiling = std::min(ceiling.value_or(*caller), *caller);
    }
    return ceiling;
}

namespace {

#ifdef __linux__
std::string first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool in_list(std::string_view list, std::string_view item) {
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (list.substr(at, comma - at) == item) return true;
        at = comma + 1;
    }
    return false;
}

// Where a control group hierarchy is mounted, and the group its mount shows at the mount point.
struct GroupMount {
    std::string root;
    std::filesystem::path point;
};

// The limit files' texts of the process's control group and of the groups above it, in the version 2
// hierarchy and in version 1's memory hierarchy, as far as they are mounted.
std::vector<std::string> group_limit_texts() {
    std::optional<GroupMount> unified, memory;
    std::ifstream mounts("/proc/self/mountinfo");
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS"
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        if (type == "cgroup2" && !unified) unified = GroupMount{root, point};
        if (type == "cgroup" && !memory && in_list(options, "memory")) memory = GroupMount{root, point};
    }
    std::vector<std::string> texts;
    std::ifstream groups("/proc/self/cgroup");
    // "ID:CONTROLLERS:PATH", version 2's line with no controllers.
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const bool version_2 = controllers.empty();
        const std::optional<GroupMount>& mount = version_2                        ? unified
                                                 : in_list(controllers, "memory") ? memory
                                                                                  : std::nullopt;
        if (!mount) continue;
        std::string_view path = std::string_view(line).substr(second + 1);
        // A group outside the mounted part (seen from another namespace) has the mount point for its folder.
        path = path.starts_with(mount->root) ? path.substr(mount->root.size()) : std::string_view();
        std::filesystem::path folder = mount->point;
        const auto read_limit = [&] {
            const std::string text = first_line(folder / (version_2 ? "memory.max" : "memory.limit_in_bytes"));
            if (!text.empty()) texts.push_back(text);
        };
        read_limit();
        for (const std::filesystem::path& part : std::filesystem::path(path).relative_path()) {
            folder /= part;
            read_limit();
        }
    }
    return texts;
}

// The data mappings of the process, from VmData in /proc/self/status.
std::uint64_t data_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmData:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

std::optional<std::uint64_t> caller_limit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}
#endif

}  // namespace

void limit_memory_to_ceiling() {
#ifdef __linux__
    MemoryFacts facts;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        facts.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    facts.group_limits = group_limit_texts();
    facts.data_limit = caller_limit(RLIMIT_DATA);
    facts.address_space_limit = caller_limit(RLIMIT_AS);
    facts.data_in_use = data_in_use();
    const std::optional<std::uint64_t> ceiling = data_ceiling(facts);
    rlimit limit{};
    if (!ceiling || getrlimit(RLIMIT_DATA, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= *ceiling) return;
    limit.rlim_cur = static_cast<rlim_t>(*ceiling);
    if (limit.rlim_max != RLIM_INFINITY) limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    setrlimit(RLIMIT_DATA, &limit);
#endif
}

void start_writing_to_disk(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    sync_file_range(fileno(file), static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

void drop_cached_data(const std::filesystem::path& file) {
#ifdef __linux__
    // Without waiting, should the file have turned into a pipe meanwhile.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
#else
    (void)file;
#endif
}

bool huge_pages_on_request() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return text.find("[madvise]") != std::string::npos;
}

std::optional<std::string> tunables_with_huge_page_heap(const char* current) {
    const std::string_view settings = current != nullptr ? current : "";
    if (settings.find("glibc.malloc.hugetlb") != std::string_view::npos) return std::nullopt;
    std::string result(settings);
    if (!result.empty()) result += ':';
    result += "glibc.malloc.hugetlb=1";
    return result;
}

namespace {

#ifdef __GLIBC__
constexpr const char* tunables_variable = "GLIBC_TUNABLES";

void put_back_tunables(std::string_view before) {
    if (before.starts_with('+')) {
        setenv(tunables_variable, std::string(before.substr(1)).c_str(), 1);
    } else {
        unsetenv(tunables_variable);
    }
}
#endif

}  // namespace

void restart_with_huge_page_heap(char** argv) {
#ifdef __GLIBC__
    if (const char* before = std::getenv(restart_marker_variable)) {
        put_back_tunables(before);
        unsetenv(restart_marker_variable);
        return;
    }
    if (argv == nullptr || argv[0] == nullptr || !huge_pages_on_request()) return;
    const char* current = std::getenv(tunables_variable);
    const std::optional<std::string> tunables = tunables_with_huge_page_heap(current);
    if (!tunables) return;
    const std::string before = current != nullptr ? "+" + std::string(current) : "-";
    setenv(restart_marker_variable, before.c_str(), 1);
    setenv(tunables_variable, tunables->c_str(), 1);
    execv("/proc/self/exe", argv);
    put_back_tunables(before);
    unsetenv(restart_marker_variable);
#else
    (void)argv;
#endif
}

std::vector<std::string> arguments_utf8(int argc, char** argv) {
#ifdef _WIN32
    (void)argv;
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
    std::vector<std::string> arguments;
    if (!wide || count != argc) return arguments;
    for (int i = 1; i < count; ++i) {
        const std::filesystem::path argument(wide.get()[i]);
        const std::wstring name = argument.filename().wstring();
        std::vector<std::string> matches;
        if (name.find_first_of(L"*?") != std::wstring::npos) {
            WIN32_FIND_DATAW found;
            const HANDLE search = FindFirstFileW(argument.c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                do {
                    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                        matches.push_back(path_to_utf8(argument.parent_path() / found.cFileName));
                    }
                } while (FindNextFileW(search, &found));
                FindClose(search);
            }
            std::sort(matches.begin(), matches.end());
        }
        if (matches.empty()) {
            arguments.push_back(path_to_utf8(argument));
        } else {
            arguments.insert(arguments.end(), matches.begin(), matches.end());
        }
    }
    return arguments;
#else
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void write_console_in_utf8() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

namespace {

// The files RemovedAtAbruptEnd names, in slots that a signal handler reads without locks or allocations. A
// slot's name is written while it is claimed but not yet in use, and left alone while in use.
constexpr std::size_t abrupt_end_name_size = 1024;
struct AbruptEndSlot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> used{false};
    std::array<std::filesystem::path::value_type, abrupt_end_name_size> name{};
};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads it");
std::array<AbruptEndSlot, 32> abrupt_end_slots;
// Set once the program ends at once: from then on no name is given up, so none is renamed away (say into a
// Shapefile's place) while the handler removes it.
std::atomic<bool> ending{false};

// Interrupts so far: the first asks for a stop, a second ends the program.
std::atomic<unsigned> interrupts{0};

void remove_file_now(const std::filesystem::path::value_type* name) {
#ifdef _WIN32
    DeleteFileW(name);
#else
    unlink(name);
#endif
}

// Removes the named files and ends the program; safe in a signal handler.
[[noreturn]] void end_at_once() {
    ending.store(true);
    for (const AbruptEndSlot& slot : abrupt_end_slots) {
        if (slot.used.load()) remove_file_now(slot.name.data());
    }
#ifdef _WIN32
    // Unlike _exit, without the libraries' detach code, which may wait for a lock of a thread in mid-work.
    TerminateProcess(GetCurrentProcess(), interrupted_status);
#endif
    _exit(interrupted_status);
}

void on_interrupt() {
    if (interrupts.fetch_add(1) > 0) end_at_once();
    request_stop();
}

#ifdef _WIN32
// What Windows waits for a console's closing before it ends the process anyway is 5 seconds.
constexpr DWORD close_grace_milliseconds = 4000;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: on_interrupt(); return TRUE;
        case CTRL_CLOSE_EVENT:
            on_interrupt();
            // Windows ends the process once this returns: the stopped run ends it meanwhile, after cleaning up.
            Sleep(close_grace_milliseconds);
            end_at_once();
        default: return FALSE;
    }
}
#else
void on_signal(int) { on_interrupt(); }
#endif

}  // namespace

void stop_on_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    // Reads and writes the signal lands in go on; the run notices the request at its next piece of work.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

RemovedAtAbruptEnd::RemovedAtAbruptEnd(const std::filesystem::path& file) : slot_(-1) {
    const std::filesystem::path::string_type& name = file.native();
    for (std::size_t k = 0; k < abrupt_end_slots.size() && name.size() < abrupt_end_name_size; ++k) {
        AbruptEndSlot& slot = abrupt_end_slots[k];
        bool taken = false;
        if (!slot.claimed.compare_exchange_strong(taken, true)) continue;
        std::fill(std::copy(name.begin(), name.end(), slot.name.begin()), slot.name.end(), 0);
        slot.used.store(true);
        slot_ = static_cast<int>(k);
        return;
    }
}

RemovedAtAbruptEnd::~RemovedAtAbruptEnd() {
    if (slot_ < 0) return;
    AbruptEndSlot& slot = abrupt_end_slots[static_cast<std::size_t>(slot_)];
    slot.used.store(false);
    // The handler may have read the name already: wait for it to end the program.
    while (ending.load()) std::this_thread::yield();
    slot.claimed.store(false);
}

namespace {

struct StackWork {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void* run_stack_work(void* argument) {
    auto& job = *static_cast<StackWork*>(argument);
    // A thread's start routine is called from C: nothing may escape it.
    try {
        (*job.work)();
    } catch (...) {
        job.failure = std::current_exception();
    }
    return nullptr;
}

struct ThreadAttributes {
    pthread_attr_t attributes{};
    ThreadAttributes() {
        if (pthread_attr_init(&attributes) != 0) throw std::bad_alloc();
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
};

}  // namespace

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
#ifdef _WIN32
    // The threads library hands the size on to _beginthreadex, which takes it in 32 bits.
    if (stack_bytes > std::numeric_limits<unsigned>::max()) throw std::bad_alloc();
#endif
    ThreadAttributes owner;
    StackWork job{&work, nullptr};
    pthread_t thread{};
    if (pthread_attr_setstacksize(&owner.attributes, stack_bytes) != 0 ||
        pthread_create(&thread, &owner.attributes, &run_stack_work, &job) != 0) {
        throw std::bad_alloc();
    }
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace tarnquill::platform
