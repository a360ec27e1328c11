// Counts of what hand-overs did, for a build made with -DKESTRUN_HANDOVER_STATS (then
// printed to stderr when the process ends); in any other build every count is a no-op.
#pragma once
#include <cstdint>

#ifdef KESTRUN_HANDOVER_STATS
#include <atomic>
#endif

namespace kestrun::blocking {

enum class Handover {
    gil_handed,         // a wait handed the lock and the GIL to a spinning waiter
    gil_handed_called,  // ... to one it woke for the purpose
    call_failed,        // a woken waiter did not come in time
    gil_dropped,        // a wait let the GIL go and woke its waiter without it
    no_waiter,          // a wait let the lock go with no waiter to hand it to
    gil_taken,          // a waiter took the GIL itself (PyEval_RestoreThread)
    gil_taken_slowly,   // ... and waited more than 20 us for it
    spin_won,           // a spin ended with the hand-over
    spin_lost,          // a spin ran out and the waiter slept
    no_spin,            // a waiter slept at once
    slept,              // futex waits
    gil_yielded,        // a wait let the GIL go for a thread waiting to take it
    count_
};

#ifdef KESTRUN_HANDOVER_STATS
void count(Handover what, uint64_t n = 1) noexcept;
#else
inline void count(Handover, uint64_t = 1) noexcept {}
#endif

}  // namespace kestrun::blocking
