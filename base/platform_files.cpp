/*
 * Wraps the file operations that Windows and POSIX systems do differently, each function holding
 * both variants behind one signature. A new file goes through in order: open_unnamed_file or
 * open_file_utf8 gives the stream, flush_to_disk puts the data on the disk, name_unnamed_file or a
 * rename gives the final name, and flush_folder_to_disk makes that name last. The functions keep
 * no state between calls. Failures come back as an empty path, a null stream, -1 or an error_code,
 * and the two hints at the end report none.
 */
#include "base/platform_files.h"

#include "base/platform_windows.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnquill::platform {

std::filesystem::path executable_folder() {
#if defined(_WIN32)
    // The name can be longer than MAX_PATH; a result that fills the buffer may be cut off.
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        // The length leaves out the terminator, so a name that fits is shorter than the buffer. A
        // cut-off name reports the full buffer size and goes round again with 260, 520, then 1040
        // characters.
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

std::filesystem::path bundled_share_folder() {
    const std::filesystem::path folder = executable_folder();
    // Appending to an empty path would give a relative "share", which would be looked up in the
    // current folder.
    if (folder.empty()) return folder;
#ifdef _WIN32
    return folder / "share";
#else
    // A program at /opt/x/bin/prog has the folder /opt/x/bin, which gives /opt/x/share.
    return folder.parent_path() / "share";
#endif
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // The char8_t type is what marks the bytes as UTF-8; from plain char, Windows would convert
    // them by the ANSI code page.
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
        // _O_EXCL makes the check and the creation one step, and _O_BINARY keeps line ends
        // untranslated, whether or not the mode has a "b".
        const int flags = _O_CREAT | _O_EXCL | _O_BINARY | (update ? _O_RDWR : _O_WRONLY);
        const int descriptor = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
        if (descriptor < 0) return nullptr;
        std::FILE* file = _fdopen(descriptor, update ? "w+b" : "wb");
        // The stream owns the descriptor only once _fdopen succeeds; until then it has to be
        // closed here.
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
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy,
    // which would not be one step.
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

// POSIX systems try three ways, from strongest to weakest: a rename that refuses to replace, a
// link followed by removing the old name, and a look followed by a plain rename. Only an error
// that means "not offered here" leads on to the next way.
void rename_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
#ifdef _WIN32
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        ec.clear();
    } else {
        const DWORD error = GetLastError();
        // Both codes become the portable file_exists, so that callers can test for a taken name
        // alike on every system.
        ec = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                 ? std::make_error_code(std::errc::file_exists)
                 : std::error_code(static_cast<int>(error), std::system_category());
    }
#else
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        ec.clear();
        return;
    }
    // These three say that the kernel or the file system lacks the call or its flag. Anything
    // else, such as EEXIST, is the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        ec.assign(errno, std::generic_category());
        return;
    }
    // A file system without that rename may still have links, which never replace a name either.
    if (link(from.c_str(), to.c_str()) == 0) {
        // For a moment the file has both names; an end between the two calls leaves an extra name,
        // never a lost file.
        unlink(from.c_str());
        ec.clear();
        return;
    }
    if (errno == EEXIST) {
        ec.assign(errno, std::generic_category());
        return;
    }
    // Neither: the name is taken only where nothing has it now, which another program could still change
    // between the look and the rename.
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
        ec = std::make_error_code(std::errc::file_exists);
        return;
    }
    std::filesystem::rename(from, to, ec);
#endif
}

FileIdentity identity_of(const std::filesystem::path& path) {
    FileIdentity identity;
    std::error_code ec;
    identity.canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) identity.canonical = std::filesystem::absolute(path, ec).lexically_normal();
#ifdef _WIN32
    // Windows' file systems take names in any letter case.
    std::wstring folded = identity.canonical.wstring();
    if (!folded.empty()) {
        // The folded path serves for comparing only; it no longer shows the name as the user wrote
        // it.
        CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
        identity.canonical = folded;
    }
    // Asking for no access rights suffices for the file's number, and FILE_FLAG_BACKUP_SEMANTICS
    // lets folders be opened too.
    const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION information;
        if (GetFileInformationByHandle(file, &information)) {
            identity.id = {{information.dwVolumeSerialNumber,
                            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow}};
        }
        CloseHandle(file);
    }
#else
    struct stat status {};
    // stat follows links, so a link and its target get the same number. A file that doesn't exist
    // leaves the id empty.
    if (stat(path.c_str(), &status) == 0) {
        identity.id = {{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}};
    }
#endif
    return identity;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    // Two empty ids compare equal, so without the test of a.id any two missing files would count
    // as the same.
    return a.canonical == b.canonical || (a.id && a.id == b.id);
}

std::FILE* open_unnamed_file(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
    // The name comes through /proc/self/fd; without it an unnamed file could never get one.
    if (access("/proc/self/fd", X_OK) != 0) return nullptr;
    // Leaving out O_EXCL matters: with it, the file could never be linked to a name later. The
    // umask still narrows 0666.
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

std::int64_t read_file_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size) {
    char* to = static_cast<char*>(buffer);
    std::size_t done = 0;
#ifdef _WIN32
    // A read at a place of its own: the handle's position moves, but nothing reads by it.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    while (done < size) {
        OVERLAPPED place{};
        // The 64-bit place is split in two halves: 5368709120 (5 GiB) becomes OffsetHigh 1 and
        // Offset 1073741824.
        const std::uint64_t at = offset + done;
        place.Offset = static_cast<DWORD>(at);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB; 3 GiB take at least
        // three rounds.
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 30));
        if (!ReadFile(handle, to + done, asked, &got, &place)) {
            // Starting at or past the end is reported as an error here, but means a short result,
            // not a failure.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            errno = EIO;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
#else
    while (done < size) {
        const ssize_t got = pread(fileno(file), to + done, size - done, static_cast<off_t>(offset + done));
        // A signal arrived before any byte was read; the same stretch is asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
#endif
    return static_cast<std::int64_t>(done);
}

std::FILE* open_again(std::FILE* file, const char* mode) {
#ifdef _WIN32
    (void)file;
    (void)mode;
    errno = ENOTSUP;
    return nullptr;
#else
    // Data still in the first stream's buffer would be invisible to the second.
    if (std::fflush(file) != 0) return nullptr;
    const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // The lseek moves the first stream's position too, since a duplicated descriptor shares it.
    // fdopen doesn't truncate, even with "wb", so the content stays.
    std::FILE* again = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, mode) : nullptr;
    if (again == nullptr) close(fd);
    return again;
#endif
}

void name_unnamed_file(std::FILE* file, const std::filesystem::path& name, std::error_code& ec) {
#ifdef O_TMPFILE
    const std::string link = "/proc/self/fd/" + std::to_string(fileno(file));
    // AT_SYMLINK_FOLLOW makes linkat go through, say, /proc/self/fd/7 to the open file; without it
    // the call would try to link the /proc entry itself. An existing name makes it fail with
    // EEXIST.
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
    // fdatasync skips metadata such as the modification time, but writes what reading the data
    // back needs, the file's size included.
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
    // A read-only descriptor is enough, as the flush covers the file's unwritten data whichever
    // descriptor wrote it.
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
    // An empty folder, as parent_path gives for a bare file name, means the current one.
    // O_DIRECTORY refuses anything that isn't a folder.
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

void start_writing_to_disk(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    // This flag alone starts the writing without waiting, and covers no metadata, so it doesn't
    // replace flush_to_disk. A length of 0 means up to the file's end.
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
    // An offset and a length of 0 stand for the whole file.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
#else
    (void)file;
#endif
}

}  // namespace tarnquill::platform
