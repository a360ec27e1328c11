#include "handover_stats.hpp"

#ifdef KESTRUN_HANDOVER_STATS
#include <cstdio>

namespace kestrun::blocking {
namespace {

const char* const kNames[] = {"gil_handed", "gil_handed_called", "call_failed", "gil_dropped", "no_waiter",
                              "gil_taken",  "gil_taken_slowly",  "spin_won",    "spin_lost",   "no_spin",
                              "slept",      "gil_yielded"};

struct Counts {
    std::atomic<uint64_t> n[static_cast<int>(Handover::count_)] = {};
    ~Counts() {
        for (int i = 0; i < static_cast<int>(Handover::count_); ++i)
            std::fprintf(stderr, "handover %s %llu\n", kNames[i], static_cast<unsigned long long>(n[i].load()));
    }
};

Counts counts;  // a debugging build's only global: counts of the whole process

}  // namespace

void count(Handover what, uint64_t n) noexcept {
    counts.n[static_cast<int>(what)].fetch_add(n, std::memory_order_relaxed);
}

}  // namespace kestrun::blocking
#endif
