#include "blocking/futex_lock.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace kestrun {

std::chrono::microseconds spin_budget() noexcept {
    // Fixed for the process's life once read; the affinity mask rarely changes under us.
    static const std::chrono::microseconds budget = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        return std::chrono::microseconds(usable > 1 ? 30 : 0);
    }();
    return budget;
}

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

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

bool FutexMutex::lock_until(const Clock::time_point* deadline) noexcept {
    if (spin_until([this] { return state_.load(std::memory_order_relaxed) == 0 && try_lock(); })) return true;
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
    return true;
}

}  // namespace kestrun
