/*
 * Starts a program with fork and execve, its output and error each on a pipe, and gathers what it
 * wrote and how it ended. The constructor launches it, signal() and running() may follow while it
 * works, and finish() reads both pipes to their end before it waits. A negative status_ means that
 * the process has not been waited for yet.
 */
#include "child_process.h"

#ifndef _WIN32
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tarnquill::testing {
namespace {

// Everything a pipe gives until it closes.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    // Ends on a read of 0, when no write end is open any more, and on an error too.
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

}  // namespace

int exit_status(int wait_status) {
    // A program ended by SIGKILL (9) gives 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::vector<char*> argv_of(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers lead into the strings themselves, so the vector must outlive the result and
    // stay unchanged.
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

Cli::Cli(std::vector<std::string> arguments, const std::vector<std::string>& more_environment, const char* program,
         std::optional<std::uint64_t> data_limit) {
    arguments.insert(arguments.begin(), program);
    std::vector<std::string> environment(more_environment);
    // The caller's entries come first, so a lookup that takes the first match finds them before
    // inherited ones.
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Both arrays are built before the fork, because allocating in the child could hang on a lock
    // that another thread held.
    std::vector<char*> argv = argv_of(arguments);
    std::vector<char*> envp = argv_of(environment);
    const rlimit limit{data_limit.value_or(RLIM_INFINITY), data_limit.value_or(RLIM_INFINITY)};
    pid_ = fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
        // Only calls that are safe in the child of a process with threads.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        // Set in the child, so the limit leaves the tests' own process alone.
        if (data_limit && setrlimit(RLIMIT_DATA, &limit) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held these write ends, its reads would never meet the end of the pipes.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

void Cli::signal(int number) const {
    // Once waited for, the process number may belong to another process.
    if (status_ < 0) kill(pid_, number);
}

bool Cli::running() {
    if (status_ < 0 && waitpid(pid_, &status_, WNOHANG) != pid_) status_ = -1;
    return status_ < 0;
}

Finished Cli::finish() {
    std::string err;
    // Both pipes are drained at once: a program blocked on a full error pipe would never close its
    // output.
    std::thread errors([&] { err = read_all(err_); });
    std::string out = read_all(out_);
    errors.join();
    // Skipped when running() has already collected the status, since a process can be waited for
    // only once.
    if (status_ < 0) waitpid(pid_, &status_, 0);
    return {exit_status(status_), out, err};
}

Finished run_cli(std::vector<std::string> arguments) { return Cli(std::move(arguments)).finish(); }

}  // namespace tarnquill::testing
#endif
