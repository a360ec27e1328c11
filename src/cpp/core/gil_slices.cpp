#include "gil_slices.hpp"

#include "gil_release.hpp"

#include <pybind11/pybind11.h>

namespace kestrun::core {

namespace {

namespace py = pybind11;

// sys.getswitchinterval(), read when a stretch first runs long (so that short ticks
// never ask); CPython's default without the GIL, or when it cannot be read.
std::chrono::nanoseconds switch_interval(bool gil_held) {
    constexpr std::chrono::nanoseconds kDefault = std::chrono::milliseconds(5);
    if (!gil_held) {
        return kDefault;
    }
    try {
        const double seconds = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
        if (seconds > 0.0 && seconds < 1.0) {
            return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
        }
    } catch (const py::error_already_set&) {
        // a patched sys: keep the default
    }
    return kDefault;
}

}  // namespace

void GilSlices::check() {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        since_ = now;
        return;
    }
    // Most stretches end sooner: they never ask Python for the interval.
    if (now - since_ < std::chrono::milliseconds(1)) {
        return;
    }
    if (interval_.count() == 0) {
        interval_ = switch_interval(held_);
    }
    // A thread waiting for the GIL asks for it once it has waited a switch interval;
    // a release before that does not reach it (it goes back to waiting a whole interval
    // when it sees the GIL taken again), a release after it does: CPython then makes the
    // releasing thread wait until the asker has the GIL. So the slice is half as long
    // again as the interval, which leaves the waiter time to wake up and ask.
    if (now - since_ < interval_ + interval_ / 2) {
        return;
    }
    if (held_) {
        // Nothing of Python is touched in between: the work holds native state only.
        PyThreadState* state = PyEval_SaveThread();  // the GIL let go ...
        take_gil_back(state);                        // ... and taken back (blocks, GIL not held)
    }
    if (signals_ != nullptr) {
        signals_->after_wait();
    }
    since_ = std::chrono::steady_clock::now();
}

}  // namespace kestrun::core
