// When a waiter should spin, and for how long.
//
// A hand-over between two running threads costs a few cache-line transfers; a sleep
// and wake-up costs tens of microseconds of the woken thread's time and a system call
// of the waker's. Spinning pays only while the wait is likely to end within the spin:
// each kind of wait learns how long its recent waits took (measured up to the moment
// the partner let it go, so also for waits that slept) and spins only when they tend
// to end well within what a sleep would cost. A wait that ends after a millisecond
// turns the spin off within a few rounds; short waits turn it back on just as fast.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace kestrun {

// A cheap monotonic tick count (the time-stamp counter where there is one).
inline uint64_t spin_ticks() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
#endif
}
uint64_t ticks_per_microsecond() noexcept;

// The longest worthwhile spin: about what a sleep and wake-up costs, or nothing when
// this process may use a single CPU only (spinning would keep the partner off it).
uint64_t max_spin_ticks() noexcept;

void cpu_relax() noexcept;

class SpinPolicy {
public:
    // Ticks to spin before sleeping; 0: sleep at once.
    uint64_t budget() const noexcept {
        const uint64_t most = max_spin_ticks();
        const uint64_t usual = typical();
        if (most == 0 || usual > most / 2) return 0;
        const uint64_t spin = 4 * usual > most / 2 ? 4 * usual : most / 2;
        return spin < most ? spin : most;
    }
    // How long waits of this kind took lately, smoothed (ticks).
    uint64_t typical() const noexcept { return typical_.load(std::memory_order_relaxed); }
    // How long one wait of this kind took, in ticks.
    void learn(uint64_t waited) noexcept {
        const uint64_t cap = 4 * max_spin_ticks();
        if (waited > cap) waited = cap;
        const uint64_t usual = typical();
        // A quarter of the way to each new figure: a few waits decide, one odd one doesn't.
        const int64_t step = (static_cast<int64_t>(waited) - static_cast<int64_t>(usual)) / 4;
        typical_.store(static_cast<uint32_t>(static_cast<int64_t>(usual) + step), std::memory_order_relaxed);
    }

private:
    // Shared by every thread that waits this way; a lost update only delays learning.
    std::atomic<uint32_t> typical_{0};
};

}  // namespace kestrun
