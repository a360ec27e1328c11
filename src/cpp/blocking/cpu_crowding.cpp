#include "blocking/cpu_crowding.hpp"

#include <sched.h>

#include "blocking/spin_policy.hpp"

namespace kestrun::blocking {
namespace {

// How long the affinity mask read is trusted: a system call about 20 times a second at
// most, and a change of the mask takes effect within this.
constexpr uint64_t kCpusFreshMicroseconds = 50000;
// How long crowding is assumed to last once seen: longer than the gaps between one
// pair's questions, short enough that free spinning comes back soon after the load goes.
constexpr uint64_t kCrowdedForMicroseconds = 20000;
// How often the end of that time is pushed on, at most: each push writes a line that
// every deciding thread reads.
constexpr uint64_t kExtendEveryMicroseconds = 1000;

}  // namespace

uint32_t CpuCrowding::usable_cpus(uint64_t now) noexcept {
    const uint64_t read_at = cpus_read_at_.load(std::memory_order_relaxed);
    uint32_t cpus = cpus_.load(std::memory_order_relaxed);
    if (cpus && now - read_at < kCpusFreshMicroseconds * ticks_per_microsecond()) return cpus;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int count = sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : 1;
    cpus = count > 0 ? static_cast<uint32_t>(count) : 1u;
    cpus_.store(cpus, std::memory_order_relaxed);
    cpus_read_at_.store(now, std::memory_order_relaxed);
    return cpus;
}

Spinning CpuCrowding::spinning() noexcept {
    const uint64_t now = spin_ticks();
    const uint32_t cpus = usable_cpus(now);
    const uint64_t busy_threads = 2 * uint64_t{busy_pairs_.load(std::memory_order_relaxed)};
    const uint64_t until = crowded_until_.load(std::memory_order_relaxed);
    if (busy_threads >= cpus) {
        const uint64_t per_us = ticks_per_microsecond();
        if (until < now + (kCrowdedForMicroseconds - kExtendEveryMicroseconds) * per_us)
            crowded_until_.store(now + kCrowdedForMicroseconds * per_us, std::memory_order_relaxed);
    } else if (now >= until) {
        return Spinning::free;
    }
    return cpus > 2 ? Spinning::by_permit : Spinning::never;
}

bool CpuCrowding::take_permit(uint32_t threads) noexcept {
    const uint32_t cpus = cpus_.load(std::memory_order_relaxed);
    const uint32_t permits = cpus > 2 ? cpus - 2 : 0;
    if (spinners_.fetch_add(threads, std::memory_order_relaxed) + threads <= permits) return true;
    give_back(threads);
    return false;
}

}  // namespace kestrun::blocking
