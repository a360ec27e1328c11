// Blocking primitives that never touch the GIL: callers let it go before they block.
//
// Every blocking step spins for a few microseconds before it sleeps in the kernel. A
// caller and a tree worker hand a command and its answer back and forth in far less
// time than a sleep-and-wake costs, so a short spin turns most hand-overs into a few
// cache-line transfers instead of two scheduler round trips.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrun {

using Clock = std::chrono::steady_clock;

// How long a waiter spins before it sleeps: a few microseconds when another core can
// be answering us meanwhile, none when we run on a single core (spinning would only
// keep the answering thread off it).
std::chrono::microseconds spin_budget() noexcept;

void cpu_relax() noexcept;
enum class FutexWake { woken, timed_out, interrupted };
// Sleeps while *word == expected, at most until deadline (none: no limit). `woken`
// also covers a word that had already changed: callers re-check it in every case.
FutexWake futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const Clock::time_point* deadline) noexcept;
void futex_wake_one(std::atomic<uint32_t>& word) noexcept;

// Spins until pred() holds or the spin budget is spent; true when pred() held.
template <class Pred>
bool spin_until(Pred pred) noexcept {
    const auto budget = spin_budget();
    if (budget.count() == 0) return pred();
    const auto until = Clock::now() + budget;
    for (unsigned i = 0;; ++i) {
        if (pred()) return true;
        cpu_relax();
        if ((i & 63u) == 63u && Clock::now() >= until) return pred();
    }
}

// A plain (non-recursive, ownerless) mutex: 0 free, 1 held, 2 held with sleepers.
class FutexMutex {
public:
    bool try_lock() noexcept {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    // Blocks without a limit; the GIL must not be held.
    void lock() noexcept { lock_until(nullptr); }
    // Blocks at most until deadline (none: no limit); false when it ran out.
    bool lock_until(const Clock::time_point* deadline) noexcept;
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) futex_wake_one(state_);
    }
    // After fork(), in the child: whoever held it is not there any more.
    void reset_after_fork() noexcept { state_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> state_{0};
};

}  // namespace kestrun
