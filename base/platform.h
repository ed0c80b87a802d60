#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

// Everything that differs between Windows and POSIX systems lives behind these functions. Paths travel through
// the program as UTF-8 text, whatever the system's own encoding of file names.
namespace tarnquill::platform {

// The text line end of the system the program runs on.
#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// The folder of the running program's executable file, or an empty path when the system can't tell.
std::filesystem::path executable_folder();

// Where an installed or unpacked copy of the program keeps the data files it carries: on Windows its share
// folder beside the program, since everything there lives in the program's folder; elsewhere the share folder
// beside the bin folder that holds the program (<prefix>/share). Empty when the program's folder is unknown.
std::filesystem::path bundled_share_folder();

// The running process's id: a forked child has another one than its parent.
unsigned long process_id();

// Whether a process with this id runs now (or may: where the system can't tell, it says yes).
bool process_running(unsigned long id);

// The value of one call site for the calling thread: made by make() on the thread's first call and destroyed
// when the thread ends. Each call site (each make's type) has values of its own. With MinGW, thread_local
// values are destroyed after their storage has been freed when a thread ends (a known fault of its emulated
// thread-local storage), so on Windows a thread-specific key of the thread library holds each value instead.
template <class Make>
auto& per_thread(Make make) {
    using T = decltype(make());
#ifdef _WIN32
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, [](void* value) { std::unique_ptr<T> owned(static_cast<T*>(value)); });
        return made;
    }();
    if (void* value = pthread_getspecific(key)) return *static_cast<T*>(value);
    std::unique_ptr<T> value(new T(make()));
    pthread_setspecific(key, value.get());
    return *value.release();
#else
    thread_local T value = make();
    return value;
#endif
}

// A path from UTF-8 text, and back.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// std::fopen for a path named in UTF-8 (Windows' fopen reads names in the ANSI code page); null with errno set
// on failure. An "x" in the mode (create, and fail if the file exists) works on Windows too.
std::FILE* open_file_utf8(const std::filesystem::path& path, const char* mode);
std::FILE* open_file_utf8(const std::string& utf8_path, const char* mode);

// Gives a file a new name in the same folder, replacing a file that has that name, as one step. On failure, ec
// holds the system's own reason (on Windows, for example, that another program holds the file open). With
// write_through, Windows returns only once the new name is on the disk (elsewhere flush_folder_to_disk does
// that).
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec,
                 bool write_through = false);

// A file without a name in the folder, open for reading and writing, that gets a name only once complete
// (Linux's O_TMPFILE): a process killed while it writes the file leaves nothing behind. Null where the system
// or the folder's file system has no such files (Windows, FAT, network shares).
std::FILE* open_unnamed_file(const std::filesystem::path& folder);

// Another stream on the same open file, from its start, in the mode given ("r+b", "wb", ...); null with errno
// set on failure. The two share their file position.
std::FILE* open_again(std::FILE* file, const char* mode);

// Gives an unnamed file (open_unnamed_file) a name in its folder; fails, with the system's reason in ec, where
// the name is taken already.
void name_unnamed_file(std::FILE* file, const std::filesystem::path& name, std::error_code& ec);

// Returns once the data written to a file is on the disk: of a file open for writing (after fflush), or of a
// file named by its path, written and closed before. On failure, ec holds the system's reason.
void flush_to_disk(std::FILE* file, std::error_code& ec);
void flush_to_disk(const std::filesystem::path& file, std::error_code& ec);

// Returns once the folder's entries are on the disk, so that a file renamed into it keeps its new name after a
// power cut. Nothing to do on Windows, whose renames write through when asked.
void flush_folder_to_disk(const std::filesystem::path& folder, std::error_code& ec);

// GEOS allocates and frees a great deal. The C library's allocator would hand freed memory back to the system
// at once and fetch fresh pages soon after, each page a fault; this makes it keep up to 256 MB of freed memory
// for reuse. A no-op where the allocator isn't glibc's. The program calls it once at its start.
void keep_freed_memory_for_reuse();
// Hands the memory kept for reuse back to the system, once a run is over and the program waits.
void release_kept_memory();

// Every fresh page of the heap costs a page fault, and GEOS's geometries fill a few hundred MB on a large file.
// Where the system hands out 2 MB pages on request only, glibc's allocator asks for them when a setting in the
// environment says so, read once at the program's start. This starts the program over with that setting added;
// the restarted program puts the environment back as it was, so programs it starts see the user's own. Returns
// at once where nothing needs doing, and carries on as before if the restart fails. Called first in main.
void restart_with_huge_page_heap(char** argv);

// What the program's memory ceiling is made of: read from the system by limit_memory_to_ceiling.
struct MemoryFacts {
    std::uint64_t physical = 0;  // bytes of physical memory, 0 where unknown
    // The texts of the memory limit files of the process's control group and of the groups above it (v2's
    // memory.max, v1's memory.limit_in_bytes): bytes, or "max" for none.
    std::vector<std::string> group_limits;
    std::optional<std::uint64_t> data_limit;           // the caller's RLIMIT_DATA; none when unlimited
    std::optional<std::uint64_t> address_space_limit;  // the caller's RLIMIT_AS; none when unlimited
    std::uint64_t data_in_use = 0;                     // the process's data mappings already there
};

// The most the process's data mappings may take: what they take already (libraries, stacks, a sanitizer's
// shadow) and the heap's share of the physical memory or the control group's limit, whichever is smaller,
// less room for the rest of the system; never more than a limit of the caller's. None when nothing is known.
std::optional<std::uint64_t> data_ceiling(const MemoryFacts& facts);

// Sets the data limit of the process (RLIMIT_DATA) to data_ceiling, never raising the caller's, so that the
// heap running out is a std::bad_alloc where it happens instead of the system killing the program, or the
// whole desktop stalling first. Programs call it at their start, after restart_with_huge_page_heap. A no-op
// where allocations fail on their own once memory runs out (Windows commits every page it hands out).
void limit_memory_to_ceiling();

// Asks the system to start writing a stretch of an open file's data to its disk now, without waiting for it. A
// hint only: a failure changes nothing the writes themselves don't report. A no-op where the system has no
// such call.
void start_writing_to_disk(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// Asks the system to drop what it holds in memory of a file's data (the data stays on disk), which would
// otherwise be dropped, at a cost, when the file is deleted or replaced. Dirty data is written out first.
// A hint like the one above; a no-op where the system has no such call.
void drop_cached_data(const std::filesystem::path& file);

// Whether the system hands out huge pages on request only ("always" needs no request, "never" grants none).
bool huge_pages_on_request();

// The allocator setting for the restart: the user's settings with huge pages added, or nothing when the user's
// settings already say something about huge pages.
std::optional<std::string> tunables_with_huge_page_heap(const char* current);
// The variable that tells the restarted program what the allocator setting was before: absent, "-" for unset,
// "+" followed by the user's settings.
inline constexpr const char* restart_marker_variable = "TARNQUILL_HEAP_RESTARTED";

// The program's arguments after its name, as UTF-8 (Windows passes main() the ANSI code page's version of
// them). On Windows, whose console leaves wildcards to the program, an argument with * or ? in its file name
// stands for the files it matches, in name order, or for itself when it matches none.
std::vector<std::string> arguments_utf8(int argc, char** argv);

// Whether the stream writes to a terminal (a console window on Windows).
bool is_terminal(std::FILE* stream);

// Makes text written to the console read as UTF-8 (Windows' console takes its own code page otherwise).
void write_console_in_utf8();

// From here on, an interrupt (Ctrl+C) or a request to terminate (SIGTERM; on Windows also Ctrl+Break and the
// console closing) asks the run to stop (request_stop, base/progress.h) rather than ending the program at once.
// A second one ends the program at once with status 130, even inside a long call that never looks at the
// request, after removing the files named by RemovedAtAbruptEnd. On Windows, which ends the process as soon as
// the handler of a console's closing returns, that handler waits for the stop to end the program, and ends it
// at once itself when the stop takes longer than Windows grants.
void stop_on_interrupt();

// The status of a program ended by an interrupt.
inline constexpr int interrupted_status = 130;

// While it lives, the file of this name is removed should a second interrupt end the program at once; a name
// is best effort (kept in one of a fixed number of slots, within a fixed length), as such a file is also one
// the next write to its target removes.
class RemovedAtAbruptEnd {
public:
    explicit RemovedAtAbruptEnd(const std::filesystem::path& file);
    ~RemovedAtAbruptEnd();
    RemovedAtAbruptEnd(const RemovedAtAbruptEnd&) = delete;
    RemovedAtAbruptEnd& operator=(const RemovedAtAbruptEnd&) = delete;

private:
    int slot_;
};

// Runs `work` on a thread of its own whose stack holds `stack_bytes`, waits for it and rethrows what it threw:
// for a library call whose recursion can go as deep as its input is long. std::bad_alloc where no such thread
// can be had.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tarnquill::platform
