// Blocking primitives that never touch the GIL: callers let it go before they block.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "blocking/spin_policy.hpp"

namespace kestrun::blocking {

using Clock = std::chrono::steady_clock;

enum class FutexWake { woken, timed_out, interrupted };
// Sleeps while *word == expected, at most until deadline (none: no limit). `woken`
// also covers a word that had already changed: callers re-check it in every case.
FutexWake futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const Clock::time_point* deadline) noexcept;
void futex_wake_one(std::atomic<uint32_t>& word) noexcept;

// A plain (non-recursive, ownerless) mutex: 0 free, 1 held, 2 held with sleepers. A
// thread may hand a held mutex to another by not unlocking it; the other then unlocks.
class FutexMutex {
public:
    bool try_lock() noexcept {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    // Blocks without a limit; the GIL must not be held.
    void lock(bool may_spin = true) noexcept { lock_until(nullptr, may_spin); }
    // Blocks at most until deadline (none: no limit); false when it ran out. Spins first
    // only while `may_spin` and this mutex's recent waits ended within a spin.
    bool lock_until(const Clock::time_point* deadline, bool may_spin = true) noexcept;
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) futex_wake_one(state_);
    }
    // After fork(), in the child: whoever held it is not there any more.
    void reset_after_fork() noexcept { state_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> state_{0};
    SpinPolicy spin_;
};

}  // namespace kestrun::blocking
