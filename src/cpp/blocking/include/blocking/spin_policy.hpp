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

namespace kestrun::blocking {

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

// Spins that ran out tell of a partner that is not running (more runnable threads than
// CPUs: a spinner then only keeps it off its CPU); after each one in a row, the next
// 1, 3, 7 ... 63 chances to spin are skipped, and one that pays ends the pause.
class SpinBackoff {
public:
    // Whether to skip this chance to spin.
    bool pausing() noexcept {
        const uint32_t left = skip_.load(std::memory_order_relaxed);
        if (left == 0) return false;
        skip_.store(left - 1, std::memory_order_relaxed);
        return true;
    }
    void spun(bool paid) noexcept {
        const uint32_t streak = streak_.load(std::memory_order_relaxed);
        if (paid) {
            if (streak) streak_.store(0, std::memory_order_relaxed);
            return;
        }
        const uint32_t next = streak < kLongestStreak ? streak + 1 : kLongestStreak;
        streak_.store(next, std::memory_order_relaxed);
        skip_.store((1u << next) - 1, std::memory_order_relaxed);
    }

private:
    static constexpr uint32_t kLongestStreak = 6;
    // Shared by every thread that waits this way; a lost update only shifts a pause.
    std::atomic<uint32_t> streak_{0};
    std::atomic<uint32_t> skip_{0};
};

class SpinPolicy {
public:
    // Ticks to spin before sleeping; 0: sleep at once.
    uint64_t budget() noexcept {
        const uint64_t most = max_spin_ticks();
        const uint64_t usual = typical();
        if (most == 0 || usual > most / 2 || backoff.pausing()) return 0;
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

    SpinBackoff backoff;

private:
    // Shared by every thread that waits this way; a lost update only delays learning.
    std::atomic<uint32_t> typical_{0};
};

}  // namespace kestrun::blocking
