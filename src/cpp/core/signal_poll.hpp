#pragma once

#include <chrono>
#include <cstdint>

#include <pybind11/pybind11.h>

namespace kestrun::core {

namespace py = pybind11;

// How often a wait or a loop on the main thread looks for pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Runs pending signal handlers now, taking the GIL for it if this thread does not hold it
// (so never call it holding a lock that a thread holding the GIL may wait for). Throws what
// a handler raised (e.g. KeyboardInterrupt). Only the main thread ever finds any.
void run_signal_handlers();

// Lets Ctrl-C stop a long tick loop (tick_until_success on a tree that never
// succeeds) without making native ticking wait for the GIL: only the main thread
// receives signals, so only there, and at most every kSignalCheckInterval, the loop takes
// the GIL to run pending signal handlers. Construct it with the GIL held.
class SignalPoll {
public:
    // Records the interpreter's main thread; called once by the module initialiser.
    static void initialise();

    SignalPoll();
    // Call once per tick, with or without the GIL; throws the handler's exception (e.g. KeyboardInterrupt).
    void after_tick() {
        if (enabled_ && ++ticks_ % kTicksBetweenClockReads == 0) {
            poll();
        }
    }
    // Call after the loop slept: ticks are rare then, so the clock is read every time.
    void after_wait() {
        if (enabled_) {
            poll();
        }
    }

private:
    static constexpr std::uint32_t kTicksBetweenClockReads = 64;

    void poll();

    bool enabled_;
    std::uint32_t ticks_ = 0;
    std::chrono::steady_clock::time_point last_check_;
};

}  // namespace kestrun::core
