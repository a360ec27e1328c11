#pragma once

#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <mutex>

#include "pyutil/finalizing.hpp"

namespace kestrun::core {

// Whether this thread runs the interpreter's finalization (the main thread), which may
// take the GIL at any time; recorded by SignalPoll::initialise.
bool on_main_thread() noexcept;

// The line in which the core's threads wait for the GIL, one at a time: CPython's own
// wait has every waiter wake at each switch interval to ask for the GIL, so thousands of
// trees taking it back at once (their awaitables ending together) would keep every CPU
// busy asking. Taken only by threads without the GIL, so its holder waits for nobody
// but the GIL's. Made free again in a forked child (gil_release.cpp).
std::mutex& gil_line() noexcept;

// Takes the GIL back after native work. Once the interpreter is finalizing, another
// thread that asks for the GIL is ended on the spot (pthread_exit): its unwind would
// leave a destructor (std::terminate) and release Python objects without the GIL on
// its way. Such a thread parks instead, holding nothing; it ends with the process.
// Finalizing may begin between the test and the call, so the thread's end is caught too.
inline void take_gil_back(PyThreadState* state) noexcept {
    if (!on_main_thread()) {
        while (pyutil::interpreter_finalizing()) pause();
    }
    try {
        const std::lock_guard<std::mutex> one_at_a_time(gil_line());
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

// Lets the GIL go for a scope (py::gil_scoped_release, taking it back with take_gil_back).
class GilLetGo {
public:
    GilLetGo() noexcept : state_(PyEval_SaveThread()) {}
    ~GilLetGo() { take_gil_back(state_); }
    GilLetGo(const GilLetGo&) = delete;
    GilLetGo& operator=(const GilLetGo&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kestrun::core
