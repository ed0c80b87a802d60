#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The console: arguments, terminal output, and interrupts.
namespace tarnquill::platform {

// The program's arguments after its name, as UTF-8 (Windows passes main() the ANSI code page's version of
// them). On Windows, whose console leaves wildcards to the program, an argument with * or ? in its file name
// stands for the files it matches, in name order, or for itself when it matches none.
std::vector<std::string> arguments_utf8(int argc, char** argv);

// An argument as the system's shell takes it back unchanged in a command line to copy: as it is where it holds
// only characters no shell treats specially, else quoted (POSIX single quotes; double quotes on Windows).
std::string shell_quoted(std::string_view argument);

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

}  // namespace tarnquill::platform
