// Threads that take the GIL after their pair's turn with it, served in the order they
// came.
//
// CPython's take_gil lets whichever thread gets to the GIL's mutex first have it: a
// thread that is running snatches it from one that was woken for it, and with many
// pairs of threads handing commands back and forth, some pairs wait for seconds. A
// thread whose pair's turn is over lines up here instead; the first in line takes the
// GIL when the pair holding it ends its turn (it calls the first in line), or on its
// own once the GIL is free and no turn is going on, or after a switch interval; it
// waits in take_gil at once, one among the others, when other threads wait there. The
// holder's side (condition_wait.cpp): while threads are in line, a pair hands the GIL
// between its threads for one turn at most, then lets it go.
#pragma once
#include <Python.h>

#include <atomic>

#include "blocking/futex_lock.hpp"

namespace kestrun::blocking {

class GilTurns {
public:
    // Takes the GIL for `ts` (whose thread holds no GIL) after every thread that came
    // before; `take` does the taking (PyEval_RestoreThread, or a form of it). A turn
    // begins when it returns.
    void take(PyThreadState* ts, void (*take)(PyThreadState*) noexcept) noexcept;
    // Whether a thread is in line (read loosely).
    bool waiting() const noexcept { return in_line_.load(std::memory_order_relaxed) != 0; }
    // The GIL's holder ends its turn, and lets it go. With `call`, the first in line
    // takes it now; otherwise a thread waiting in take_gil does, and the first in line
    // once the GIL is free again.
    void end_turn(bool call) noexcept;
    // After fork(), in the child: the threads in line are the parent's.
    void reset_after_fork() noexcept {
        mutex_.reset_after_fork();
        head_ = tail_ = nullptr;
        in_line_.store(0, std::memory_order_relaxed);
        turn_began_.store(0, std::memory_order_relaxed);
    }

private:
    struct Turn {
        Turn* next = nullptr;
        std::atomic<uint32_t> go{0};  // kFirst, kCalled
    };
    static constexpr uint32_t kFirst = 1;   // first in line now
    static constexpr uint32_t kCalled = 2;  // the holder ends its turn for us
    FutexMutex mutex_;  // held for a few pointer moves, never with the GIL
    Turn* head_ = nullptr;
    Turn* tail_ = nullptr;
    std::atomic<uint32_t> in_line_{0};
    // When the turn that the last thread out of line began, began (spin_ticks; 0: none).
    std::atomic<uint64_t> turn_began_{0};
};

}  // namespace kestrun::blocking
