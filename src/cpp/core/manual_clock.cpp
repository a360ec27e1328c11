#include "manual_clock.hpp"

#include <vector>

#include "tick_context.hpp"

namespace kestrun::core {

void ManualClock::advance(Clock::duration step) {
    std::vector<std::shared_ptr<WakeUpSignal>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::rep now = now_.load(std::memory_order_relaxed) + step.count();
        now_.store(now, std::memory_order_release);
        const Clock::time_point reached{Clock::duration(now)};
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->second.deadline <= reached) {
                if (auto wake_up = it->second.wake_up.lock()) {
                    due.push_back(std::move(wake_up));
                }
                it = armed_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside our lock: a signal takes its own, and a woken tick loop may arm again at once.
    for (const auto& wake_up : due) {
        wake_up->emit();
    }
}

std::uint64_t ManualClock::arm(Clock::time_point deadline, const std::shared_ptr<WakeUpSignal>& wake_up) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    armed_.emplace(ticket, Armed{deadline, wake_up});
    return ticket;
}

void ManualClock::disarm(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.erase(ticket);
}

std::size_t ManualClock::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_.size();
}

}  // namespace kestrun::core
