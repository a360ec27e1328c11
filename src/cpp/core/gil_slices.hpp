#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "script/pauses.hpp"
#include "signal_poll.hpp"

namespace kestrun::core {

// Keeps one long stretch of native work (a tick that re-ticks, a long script, the
// status of a huge tree) from holding the GIL for more than CPython's switch interval
// at a time: when that much time has passed since it last did, it lets the GIL go
// and takes it back, which hands it to a thread that asked for it meanwhile (CPython
// makes the releasing thread wait until the asker has it). At the same points it polls
// for Ctrl-C (on the main thread, through `signals`). Construct it with the GIL held;
// `gil_held` false means the caller let it go already and only signals are polled.
class GilSlices final : public script::Pauses {
public:
    GilSlices(bool gil_held, SignalPoll* signals) : held_(gil_held), signals_(signals) {}

    // Between two steps of the work (a node, a re-tick); pause(work) for more. Throws
    // what a signal handler raised.
    void step() { pause(1); }

private:
    // Every kWorkBetweenChecks of work: reads the clock, and hands the GIL over when due.
    void check() override;

    bool held_;
    SignalPoll* signals_;
    bool started_ = false;
    std::chrono::steady_clock::time_point since_;
    std::chrono::nanoseconds interval_{0};
};

}  // namespace kestrun::core
