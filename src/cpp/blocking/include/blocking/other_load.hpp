// How many of our CPUs other processes keep busy.
//
// A spinner of ours pays only while a CPU is left over; other processes running on the
// same CPUs take theirs as surely as our own busy threads do, and the engine's count of
// its own busy pairs does not see them. The kernel counts, per CPU, the time spent
// running anything (/proc/stat); that time on the CPUs of our affinity mask, less our
// own process's CPU time over the same span, is what everyone else ran there: about one
// CPU taken per CPU's worth of it.
//
// Why not the machine's count of runnable threads (`procs_running`)? It is one instant's
// count over every CPU of the machine: it counts the busy threads of other processes on
// CPUs we may not use (a narrow mask on a shared machine would give up spinning for load
// it never meets), and our own threads that happen to be runnable at that instant, which
// we cannot tell apart from theirs (sleeping ours would be taken for others). The time
// counts are per CPU and cover the whole span since the last reading.
//
// Where there is no span yet to go by (the first reading, or a mask that changed since the
// last), the machine's runnable threads stand in for one reading's time (cpus_taken).
// Read only when the affinity mask is read again (every 50 ms at most); without
// /proc/stat nothing is taken, and the engine counts only its own busy threads.
#pragma once
#include <cstdint>

#include <sched.h>

namespace kestrun::blocking {

class OtherLoad {
public:
    // The CPUs of `mask` that other processes kept busy since the last call (rounded:
    // half a CPU's time or more counts as a CPU); `now` in spin_ticks; `own_busy_threads`,
    // the threads of ours that the caller counts already. One caller at a time.
    uint32_t cpus_taken(const cpu_set_t& mask, uint64_t now, uint32_t own_busy_threads) noexcept;
    void forget() noexcept { have_last_ = false; }

private:
    bool have_last_ = false;
    cpu_set_t last_mask_;
    uint64_t last_idle_ = 0;    // clock ticks (USER_HZ) summed over last_mask_
    uint64_t last_own_ns_ = 0;  // this process's CPU time
    uint64_t last_at_ = 0;      // spin_ticks
    uint64_t last_taken_ = 0;   // what the last span alone gave
};

}  // namespace kestrun::blocking
