#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrun::core {

using Clock = std::chrono::steady_clock;

class WakeUpSignal;

// Time that only moves when a test says so (Python: kestrun.testing.ManualClock). Engines
// given one read it instead of the steady clock for every timer of their trees; each
// armed timer is listed here with its tree's wake-up signal, so that advance() wakes
// exactly the trees whose timers it makes due. Any thread may use it.
class ManualClock {
public:
    Clock::time_point now() const { return Clock::time_point(Clock::duration(now_.load(std::memory_order_acquire))); }
    // Moves time on by `step` (not negative) and wakes every tree with a timer due by then.
    void advance(Clock::duration step);

    // A timer's deadline, until disarm(ticket) or until advance() passes it.
    std::uint64_t arm(Clock::time_point deadline, const std::shared_ptr<WakeUpSignal>& wake_up);
    void disarm(std::uint64_t ticket);
    // Timers armed and not yet due (for tests of the clock itself).
    std::size_t pending() const;

private:
    struct Armed {
        Clock::time_point deadline;
        std::weak_ptr<WakeUpSignal> wake_up;
    };
    std::atomic<Clock::rep> now_{0};
    mutable std::mutex mutex_;
    std::uint64_t next_ticket_ = 1;
    std::map<std::uint64_t, Armed> armed_;
};

}  // namespace kestrun::core
