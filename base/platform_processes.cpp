#include "base/platform_processes.h"

#include "base/platform_windows.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <new>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <sched.h>
#endif

namespace tarnquill::platform {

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

unsigned usable_processors() {
#ifdef __linux__
    // More threads than the processors allowed only take turns, and each holds a heap arena of its own.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&allowed), 1));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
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
