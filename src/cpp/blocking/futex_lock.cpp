#include "blocking/futex_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace kestrun::blocking {

FutexWake futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const Clock::time_point* deadline) noexcept {
    timespec rel{};
    timespec* timeout = nullptr;
    if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return FutexWake::timed_out;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        rel.tv_sec = static_cast<time_t>(ns / 1000000000);
        rel.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &rel;
    }
    const long rc =
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
    if (rc == -1 && errno == ETIMEDOUT) return FutexWake::timed_out;
    if (rc == -1 && errno == EINTR) return FutexWake::interrupted;
    return FutexWake::woken;
}

void futex_wake_one(std::atomic<uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool FutexMutex::lock_until(const Clock::time_point* deadline, bool may_spin) noexcept {
    const uint64_t start = spin_ticks();
    if (const uint64_t budget = may_spin ? spin_.budget() : 0) {
        for (unsigned i = 1;; ++i) {
            if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) {
                spin_.learn(spin_ticks() - start);
                spin_.backoff.spun(true);
                return true;
            }
            cpu_relax();
            if ((i & 15u) == 0 && spin_ticks() - start >= budget) break;
        }
        spin_.backoff.spun(false);
    }
    uint32_t seen = 0;
    if (state_.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return true;
    if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        if (futex_wait(state_, 2, deadline) == FutexWake::timed_out) {
            // Out of time; one last try so a release racing the timeout is not missed.
            seen = 0;
            return state_.compare_exchange_strong(seen, 2, std::memory_order_acquire);
        }
        seen = state_.exchange(2, std::memory_order_acquire);
    }
    // How long the holder kept it: the next waiter spins only if that was short.
    spin_.learn(spin_ticks() - start);
    return true;
}

}  // namespace kestrun::blocking
