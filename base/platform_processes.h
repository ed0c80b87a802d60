#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <pthread.h>

// Processes and threads where Windows and POSIX systems differ.
namespace tarnquill::platform {

// The running process's id: a forked child has another one than its parent.
unsigned long process_id();

// Whether a process with this id runs now (or may: where the system can't tell, it says yes).
bool process_running(unsigned long id);

// The processors the process may run on: on Linux those of its CPU affinity (as taskset or a container's CPU set
// narrow it), elsewhere all the hardware threads. At least one.
unsigned usable_processors();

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

// Runs `work` on a thread of its own whose stack holds `stack_bytes`, waits for it and rethrows what it threw:
// for a library call whose recursion can go as deep as its input is long. std::bad_alloc where no such thread
// can be had.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tarnquill::platform
