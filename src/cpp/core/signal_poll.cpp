#include "signal_poll.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "gil_release.hpp"

namespace kestrun::core {

namespace {

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<unsigned long> main_thread_ident;

}  // namespace

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == main_thread_ident.get_stored(); }

void SignalPoll::initialise() {
    main_thread_ident.call_once_and_store_result(
        [] { return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>(); });
}

// The clock is first read at the first poll (which then checks at once): a tick_once
// that ends quickly never reads it.
SignalPoll::SignalPoll() : enabled_(PyThread_get_thread_ident() == main_thread_ident.get_stored()) {}

void run_signal_handlers() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

void SignalPoll::poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < kSignalCheckInterval) {
        return;
    }
    last_check_ = now;
    run_signal_handlers();
}

}  // namespace kestrun::core
