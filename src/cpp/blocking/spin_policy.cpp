#include "blocking/spin_policy.hpp"

#include <chrono>

#include <sched.h>

namespace kestrun::blocking {
namespace {

uint64_t steady_ns() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What a sleep and a wake-up on another CPU cost here, about: spinning longer than this
// can't save more than it burns.
constexpr uint64_t kMaxSpinMicroseconds = 50;

}  // namespace

uint64_t ticks_per_microsecond() noexcept {
    // Measured once: the time-stamp counter runs at a constant rate on the CPUs we run on.
    static const uint64_t rate = [] {
#if defined(__x86_64__) || defined(__i386__)
        const uint64_t ns0 = steady_ns();
        const uint64_t t0 = __rdtsc();
        while (steady_ns() - ns0 < 200000) cpu_relax();
        const uint64_t ns = steady_ns() - ns0;
        const uint64_t ticks = __rdtsc() - t0;
        const uint64_t per_us = ticks * 1000 / (ns ? ns : 1);
        return per_us ? per_us : uint64_t{1};
#else
        return uint64_t{1000};
#endif
    }();
    return rate;
}

uint64_t max_spin_ticks() noexcept {
    // Fixed for the process's life once read; the affinity mask rarely changes under us.
    static const uint64_t most = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        return usable > 1 ? kMaxSpinMicroseconds * ticks_per_microsecond() : uint64_t{0};
    }();
    return most;
}

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace kestrun::blocking
