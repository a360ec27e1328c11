// Whether the threads that exchange work through one owner's conditions leave a CPU to
// spare.
//
// A spin for a partner's answer, and a GIL handed straight to a spinning partner, pay
// only while the spinning threads and the one running Python leave a CPU over: then
// nobody else waits for a CPU while ours spin. Past that, a spinner keeps a thread that
// has work (a thread of ours, or any other Python thread woken from a sleep) off a CPU,
// and a GIL handed within a pair passes by the threads waiting for it. So:
//   - while the busy threads (two a busy pair) are fewer than the CPUs, waits spin as
//     their policies say, uncounted (a spin then can't take the last CPU);
//   - past that, a spin begins only with a permit, and there are as many permits as
//     CPUs less two (the thread running Python, one to spare);
//   - with two CPUs or fewer there are none: nothing spins, and the GIL goes the
//     interpreter's way at every wait, as plain Python threads' would.
//
// The CPUs are those of the affinity mask less those that other processes keep busy
// (other_load.hpp): beside them, spinners of ours take a CPU from someone just the same.
//
// A condition's pair (its serving thread and the threads asking it) counts as busy from
// the moment one asks until the serving thread falls asleep waiting for the next
// question, so a pair that exchanges back to back, spinning, costs nothing here.
#pragma once
#include <atomic>
#include <cstdint>

#include "blocking/other_load.hpp"

namespace kestrun::blocking {

enum class Spinning {
    free,       // every busy thread could spin and a CPU would be left
    by_permit,  // a spin needs a permit
    never,      // no CPU to spare for a spinner: nothing spins, the GIL goes the plain way
};

class CpuCrowding {
public:
    void pair_busy() noexcept { busy_pairs_.fetch_add(1, std::memory_order_relaxed); }
    void pair_quiet() noexcept { busy_pairs_.fetch_sub(1, std::memory_order_relaxed); }
    // How waits may spin now, by the busy pairs and the calling thread's affinity mask.
    // Crowding, once seen, is assumed for a few milliseconds: a pair between two
    // questions is quiet for a moment, which does not free a CPU for long.
    Spinning spinning() noexcept;
    // A permit for `threads` spinners at once, or false; given back when they stop.
    bool take_permit(uint32_t threads) noexcept;
    void give_back(uint32_t threads) noexcept { spinners_.fetch_sub(threads, std::memory_order_relaxed); }
    // After fork(), in the child: the pairs and spinners are the parent's.
    void reset_after_fork() noexcept {
        busy_pairs_.store(0, std::memory_order_relaxed);
        spinners_.store(0, std::memory_order_relaxed);
        crowded_until_.store(0, std::memory_order_relaxed);
        cpus_.store(0, std::memory_order_relaxed);
        reading_.store(false, std::memory_order_relaxed);
        other_load_.forget();  // our own CPU time starts again from the parent's
    }

private:
    // The CPUs of the calling thread's affinity mask that other processes leave us, read
    // again when the last reading is old: the mask can change (taskset,
    // os.sched_setaffinity) while we run, and so can the load beside us.
    uint32_t usable_cpus(uint64_t now) noexcept;

    std::atomic<uint32_t> busy_pairs_{0};
    std::atomic<uint32_t> cpus_{0};
    std::atomic<uint64_t> cpus_read_at_{0};   // spin_ticks
    std::atomic<uint64_t> crowded_until_{0};  // spin_ticks
    std::atomic<bool> reading_{false};        // a thread is reading the CPUs again
    OtherLoad other_load_;                    // only the thread that set reading_ touches it
    // Spins under a permit. Written by every such spin: on a cache line of its own (64
    // bytes), away from what every wait reads.
    alignas(64) std::atomic<uint32_t> spinners_{0};
};

// A permit held for the scope of a spin, when one is needed; false: don't spin.
class SpinPermit {
public:
    SpinPermit(CpuCrowding* crowding, Spinning mode, uint32_t threads = 1) noexcept {
        if (mode == Spinning::free) granted_ = true;
        else if (mode == Spinning::by_permit && crowding && crowding->take_permit(threads)) {
            crowding_ = crowding;
            threads_ = threads;
            granted_ = true;
        }
    }
    ~SpinPermit() {
        if (crowding_) crowding_->give_back(threads_);
    }
    explicit operator bool() const noexcept { return granted_; }
    SpinPermit(const SpinPermit&) = delete;
    SpinPermit& operator=(const SpinPermit&) = delete;

private:
    CpuCrowding* crowding_ = nullptr;
    uint32_t threads_ = 0;
    bool granted_ = false;
};

}  // namespace kestrun::blocking
