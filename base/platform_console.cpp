#include "base/platform_console.h"

#include "base/platform_windows.h"

#ifdef _WIN32
#include <io.h>
// After windows.h, whose declarations it builds on.
#include <shellapi.h>
#endif

#include "base/platform_files.h"
#include "base/progress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace tarnquill::platform {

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

std::string shell_quoted(std::string_view argument) {
#ifdef _WIN32
    // A folder separator there, and no shell's special character.
    constexpr std::string_view plain_marks = "_-./:=+,@%\\";
#else
    constexpr std::string_view plain_marks = "_-./:=+,@%";
#endif
    const auto plain = [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               plain_marks.find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
    };
    if (!argument.empty() && std::all_of(argument.begin(), argument.end(), plain)) return std::string(argument);
#ifdef _WIN32
    // Names on Windows can't hold a double quote; a backslash before the closing quote would escape it.
    std::string quoted(1, '"');
    quoted += argument;
    if (quoted.back() == '\\') quoted += '\\';
    quoted += '"';
    return quoted;
#else
    std::string quoted = "'";
    for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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

}  // namespace tarnquill::platform
