#include "blocking/gil_turns.hpp"

#include "gil_handover.hpp"

namespace kestrun::blocking {
namespace {

// How often the first in line looks whether the GIL is free with no turn going on.
constexpr std::chrono::microseconds kLookAgain{100};
// A turn is over by then (768 hand-overs at most, a few µs each); so is a switch interval,
// after which the first in line waits in take_gil like anyone (the holder may be a
// thread that runs Python and never hands over).
constexpr uint64_t kLongestTurnMicroseconds = 4000;
constexpr std::chrono::milliseconds kMostPatient{5};

}  // namespace

void GilTurns::take(PyThreadState* ts, void (*take_gil)(PyThreadState*) noexcept) noexcept {
    Turn me;
    mutex_.lock();
    if (tail_) tail_->next = &me;
    else head_ = &me;
    tail_ = &me;
    if (head_ == &me) me.go.store(kFirst, std::memory_order_relaxed);
    in_line_.fetch_add(1, std::memory_order_relaxed);
    mutex_.unlock();
    // No limit: the threads ahead take the GIL in turn, and a turn ends.
    for (uint32_t go; !((go = me.go.load(std::memory_order_acquire)) & kFirst);) futex_wait(me.go, go, nullptr);
    const Clock::time_point give_up = Clock::now() + kMostPatient;
    const uint64_t longest = kLongestTurnMicroseconds * ticks_per_microsecond();
    for (;;) {
        const uint32_t go = me.go.load(std::memory_order_acquire);
        if (go & kCalled) break;
        // Threads wait in take_gil already: we are one more, served in the interpreter's
        // order (a pair that hands over sees a thread waiting, and ends its turn sooner).
        if (gil_waiters() > 0) break;
        // Nobody holds the GIL or waits for it, and no turn is going on that would
        // be cut short (its threads let the GIL go while they wake each other).
        const uint64_t began = turn_began_.load(std::memory_order_relaxed);
        if (!gil_locked() && (began == 0 || spin_ticks() - began > longest)) break;
        const Clock::time_point now = Clock::now();
        if (now >= give_up) break;
        const Clock::time_point look_again = now + kLookAgain;
        futex_wait(me.go, go, &look_again);
    }
    take_gil(ts);
    turn_began_.store(spin_ticks(), std::memory_order_relaxed);
    mutex_.lock();
    head_ = me.next;
    if (!head_) tail_ = nullptr;
    in_line_.fetch_sub(1, std::memory_order_relaxed);
    if (Turn* next = head_) {
        // Under the lock: the node stays until its thread, first now, has been let go.
        next->go.fetch_or(kFirst, std::memory_order_release);
        futex_wake_one(next->go);
    }
    mutex_.unlock();
}

void GilTurns::end_turn(bool call) noexcept {
    turn_began_.store(0, std::memory_order_relaxed);
    if (!call) return;
    mutex_.lock();
    if (head_) {
        head_->go.fetch_or(kCalled, std::memory_order_release);
        futex_wake_one(head_->go);
    }
    mutex_.unlock();
}

}  // namespace kestrun::blocking
