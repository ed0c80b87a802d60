#pragma once

// Programs of the project run by the tests as a user runs them (POSIX only).

#ifndef _WIN32
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::testing {

struct Finished {
    int status;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// The exit status of a wait status, or 128 + the signal that ended the process.
int exit_status(int wait_status);

std::vector<char*> argv_of(std::vector<std::string>& arguments);

// A running program (tarnquill-cli unless told) with its standard output and error on pipes, the environment
// of the tests with more, and a data limit (RLIMIT_DATA) of its caller's when given.
class Cli {
public:
    explicit Cli(std::vector<std::string> arguments, const std::vector<std::string>& more_environment = {},
                 const char* program = TARNQUILL_CLI, std::optional<std::uint64_t> data_limit = std::nullopt);
    // Signals the program while it runs; one that has ended and been waited for gets nothing.
    void signal(int number) const;
    // Whether it still runs; once it has ended, its status is kept for finish().
    bool running();
    Finished finish();

private:
    pid_t pid_ = 0;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
};

Finished run_cli(std::vector<std::string> arguments);

}  // namespace tarnquill::testing
#endif
