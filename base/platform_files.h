#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// Files and paths where Windows and POSIX systems differ: paths travel through the program as UTF-8 text,
// whatever the system's own encoding of file names; and the calls that put a complete file in place for good.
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

// Gives a file a new name in the same folder where no file has that name, failing with std::errc::file_exists
// where one has, as one step: the name is never taken from a file that comes to have it meanwhile. Where the
// file system offers no such step (neither such a rename nor links: FAT, some network file systems), the name is
// looked at first instead, which another program could still change between the look and the rename. On
// failure, ec holds the system's reason.
void rename_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// What tells whether two paths name the same file: the path made absolute and normal, with the links it passes
// through resolved as far as it exists (in one letter case where the system's file names take any), and for a
// file that exists the system's number of it, the same through every link and spelling.
struct FileIdentity {
    std::filesystem::path canonical;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> id;  // device and file number
};
FileIdentity identity_of(const std::filesystem::path& path);
bool same_file(const FileIdentity& a, const FileIdentity& b);

// A file without a name in the folder, open for reading and writing, that gets a name only once complete
// (Linux's O_TMPFILE): a process killed while it writes the file leaves nothing behind. Null where the system
// or the folder's file system has no such files (Windows, FAT, network shares).
std::FILE* open_unnamed_file(const std::filesystem::path& folder);

// Reads up to `size` bytes of an open file from `offset` on without moving the stream, so that several threads
// can read one file at once; fewer only at the file's end. Returns the bytes read, or -1 with errno set.
std::int64_t read_file_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size);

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

// Asks the system to start writing a stretch of an open file's data to its disk now, without waiting for it. A
// hint only: a failure changes nothing the writes themselves don't report. A no-op where the system has no
// such call.
void start_writing_to_disk(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// Asks the system to drop what it holds in memory of a file's data (the data stays on disk), which would
// otherwise be dropped, at a cost, when the file is deleted or replaced. Dirty data is written out first.
// A hint like the one above; a no-op where the system has no such call.
void drop_cached_data(const std::filesystem::path& file);

}  // namespace tarnquill::platform
