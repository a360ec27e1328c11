#include "blocking/cpu_crowding.hpp"

#include <sched.h>

#include "blocking/spin_policy.hpp"

namespace kestrun::blocking {
namespace {

// How long the affinity mask and the other processes' load are trusted: a few system
// calls about 20 times a second at most, and a change of either takes effect within this.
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
    // One thread reads again; the others go on with the last reading (none yet: as if
    // one CPU, which only keeps them from spinning until it is there).
    if (reading_.exchange(true, std::memory_order_acquire)) return cpus ? cpus : 1u;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int count = sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : 0;
    const uint32_t mine = count > 0 ? static_cast<uint32_t>(count) : 1u;
    const uint32_t busy_threads = 2 * busy_pairs_.load(std::memory_order_relaxed);
    const uint32_t taken = count > 0 ? other_load_.cpus_taken(mask, now, busy_threads) : 0u;
    cpus = taken < mine ? mine - taken : 1u;
    cpus_.store(cpus, std::memory_order_relaxed);
    cpus_read_at_.store(now, std::memory_order_relaxed);
    reading_.store(false, std::memory_order_release);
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
