// The condition's lock, its waits and notifies, and how a wait hands the lock and the
// GIL to the thread it lets go.
#include <cmath>

#include <cxxabi.h>
#include <unistd.h>

#include "blocking/condition.hpp"
#include "condition_internal.hpp"
#include "gil_handover.hpp"
#include "handover_stats.hpp"

namespace kestrun::blocking {
namespace {

unsigned long current_thread() noexcept { return PyThread_get_thread_ident(); }

// Everyone who takes it holds the GIL as well or is on the way out of a wait; it is
// held for a few pointer moves and never across a wait.
class WaitersLock {
public:
    explicit WaitersLock(ConditionState& st) : m_(st.waiters_mutex) {
        if (!m_.try_lock()) m_.lock();
    }
    ~WaitersLock() { m_.unlock(); }
    WaitersLock(const WaitersLock&) = delete;
    WaitersLock& operator=(const WaitersLock&) = delete;

private:
    FutexMutex& m_;
};

void append_waiter(ConditionState& st, WaitNode* node) noexcept {
    WaitersLock guard(st);
    node->next = nullptr;
    if (st.tail) st.tail->next = node;
    else st.head = node;
    st.tail = node;
}

// Takes the node off the list unless a notify already picked it; true when it was still there.
bool unlink_waiter(ConditionState& st, WaitNode* node) noexcept {
    WaitersLock guard(st);
    WaitNode* prev = nullptr;
    for (WaitNode* cur = st.head; cur; prev = cur, cur = cur->next) {
        if (cur != node) continue;
        if (prev) prev->next = cur->next;
        else st.head = cur->next;
        if (st.tail == cur) st.tail = prev;
        return true;
    }
    return false;
}

WaitNode* take_picked(ConditionState& st) noexcept {
    WaitNode* first = st.picked_head;
    st.picked_head = st.picked_tail = nullptr;
    return first;
}

// How this condition's threads may spin, beside the other busy pairs of its owner.
Spinning spinning(ConditionState& st) noexcept { return st.crowding ? st.crowding->spinning() : Spinning::free; }

// A question is being asked: the pair counts as busy (already, usually).
void mark_pair_busy(ConditionState& st) noexcept {
    if (st.crowding && !st.pair_busy.load(std::memory_order_relaxed) &&
        !st.pair_busy.exchange(true, std::memory_order_relaxed))
        st.crowding->pair_busy();
}

// The serving thread falls asleep for the next question: the pair is quiet until then.
void mark_pair_quiet(ConditionState& st) noexcept {
    if (st.crowding && st.pair_busy.load(std::memory_order_relaxed) &&
        st.pair_busy.exchange(false, std::memory_order_relaxed))
        st.crowding->pair_quiet();
}

// How long the thread letting a waiter go has worked since its turn began.
uint64_t served_for(const ConditionState& st) noexcept {
    const uint64_t began = st.turn_began.load(std::memory_order_relaxed);
    const uint64_t now = spin_ticks();
    return now > began ? now - began : 0;
}

// Lets a picked waiter go, with what `handed` gives it. Once kReady is set the waiter
// may return and its node be gone: a wake-up of its word is then a harmless no-op (or
// a spurious wake, which every futex waiter tolerates).
void let_go(WaitNode* node, uint32_t handed, uint64_t served) noexcept {
    node->served_for = served;
    const uint32_t before = node->state.fetch_or(WaitNode::kReady | handed, std::memory_order_acq_rel);
    if (before & WaitNode::kSleeping) futex_wake_one(node->state);
}

void let_go_all(WaitNode* node, uint64_t served) noexcept {
    while (node) {
        WaitNode* next = node->next;  // read first: the node may be gone right after
        let_go(node, 0, served);
        node = next;
    }
}

// Takes the GIL back after a blocking section, as GilReleased does: once the
// interpreter is finalizing, taking it would end the thread (pthread_exit), which can't
// unwind through our frames, so the thread parks instead.
void take_gil_back(PyThreadState* ts) noexcept {
    while (pyutil::interpreter_finalizing()) pause();
    const uint64_t start = spin_ticks();
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
    count(Handover::gil_taken);
    if (spin_ticks() - start > 20 * ticks_per_microsecond()) count(Handover::gil_taken_slowly);
}

// Hands the lock and the GIL to `first` if it is spinning (kPicked and nothing else);
// our thread state comes back, no longer current. False when it was not spinning.
bool hand_gil_to(ConditionState& st, WaitNode* first, uint64_t served, PyThreadState*& ts) noexcept {
    uint32_t spinning = WaitNode::kPicked;
    if (first->state.load(std::memory_order_relaxed) != spinning) return false;
    // With CPUs to spare, a waiter the kernel has put aside would keep everyone else
    // from Python until it runs again. (On a single CPU it runs as soon as we sleep.)
    if (max_spin_ticks()) {
        const uint64_t beat = first->heartbeat.load(std::memory_order_relaxed);
        const uint64_t now = spin_ticks();
        if (now > beat && now - beat > 4 * ticks_per_microsecond()) return false;
    }
    st.runner.store(Runner::running, std::memory_order_relaxed);
    ts = detach_keeping_gil();
    first->served_for = served;
    if (first->state.compare_exchange_strong(spinning,
                                             WaitNode::kPicked | WaitNode::kReady | WaitNode::kLock | WaitNode::kGil,
                                             std::memory_order_acq_rel))
        return true;
    attach_handed_gil(ts);  // it went to sleep meanwhile
    return false;
}

// Whether the two sides of this condition answer each other within a few
// microseconds: then a sleeping partner is worth waking with the GIL kept for it, as
// the exchange goes on without the kernel once both spin.
bool quick_pair(const ConditionState& st) noexcept {
    const uint64_t most = max_spin_ticks();
    return most && st.spin[0].typical() + st.spin[1].typical() < most / 4;
}

// Wakes a sleeping `first` and spins (holding the GIL) until it spins too, for at most
// `most` ticks; then hands it the lock and the GIL. Two spinners: a permit for both.
bool call_and_hand_gil(ConditionState& st, WaitNode* first, uint64_t served, PyThreadState*& ts, uint64_t most,
                       Spinning mode) noexcept {
    const SpinPermit permit(st.crowding, mode, 2);
    if (!permit) return false;
    const uint32_t before = first->state.fetch_or(WaitNode::kCall, std::memory_order_acq_rel);
    if (!(before & WaitNode::kSleeping) || (before & WaitNode::kCall)) return false;
    futex_wake_one(first->state);
    const uint64_t start = spin_ticks();
    for (unsigned i = 1;; ++i) {
        if (first->state.load(std::memory_order_relaxed) == WaitNode::kPicked)
            return hand_gil_to(st, first, served, ts);
        cpu_relax();
        if ((i & 15u) == 0 && spin_ticks() - start >= most) {
            count(Handover::call_failed);
            st.calls.spun(false);
            return false;
        }
    }
}

// How many times two threads of one condition may hand the GIL straight to each other
// while a thread waits for it in take_gil (one that is not ours, or one of ours that
// came another way): that thread gets it within about this many round trips. Counted in
// hand-overs, not time, so that pairs that answer each other fast and pairs that had to
// wake up get turns of the same worth, and a turn whose threads let the GIL go meanwhile
// (an action that sleeps) is not cut short; a pair that holds it long between hand-overs
// is asked to drop it by the waiter, after a switch interval, as plain Python code is.
constexpr uint32_t kSliceHandovers = 64;
// The same while only threads of ours wait in line (gil_turns.hpp): each turn pays for
// two wake-ups (the first in line's, then its partner's), so turns are longer.
constexpr uint32_t kTurnHandovers = 768;

// How long a wait in its turn keeps the GIL for a partner it wakes.
constexpr uint64_t kTurnCallMicroseconds = 200;

// Who else wants the GIL, as a wait is about to let it go.
struct GilWanted {
    bool in_take_gil = false;  // a thread asleep in take_gil, or a request to drop it
    bool in_line = false;      // threads of ours in line
    bool any() const noexcept { return in_take_gil || in_line; }
};

// Whether the GIL may go straight to our partner: nobody else wants it, or our turn
// with it has not run out (never once a waiter has asked the holder to drop it).
bool may_hand_gil(const ConditionState& st, GilWanted& wanted) noexcept {
    wanted.in_take_gil = gil_waited_for();
    wanted.in_line = st.gil_turns && st.gil_turns->waiting();
    if (!wanted.any()) return true;
    if (gil_drop_requested()) return false;
    const uint32_t handed = st.turn_handovers.load(std::memory_order_relaxed);
    return handed < (wanted.in_take_gil ? kSliceHandovers : kTurnHandovers);
}

// Counts a hand-over of this turn.
void count_handover(ConditionState& st) noexcept {
    st.turn_handovers.store(st.turn_handovers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Gives up the lock (held once, owner fields cleared) and the GIL for a wait, and lets
// go the waiters our notifies picked. The first of them gets the lock, and the GIL too
// when it is spinning (and no other thread is owed the GIL): then it runs at once and
// the GIL is never free between us. Otherwise the GIL goes before anyone is woken, and
// when another thread waits for it, the one we let go leaves it to that thread.
// With no CPU to spare for a spinner, the GIL always goes before anyone is woken, and
// nobody lines up. Returns our thread state; `yielded` tells whether the one we let go
// lines up.
PyThreadState* give_up_for_wait(ConditionState& st, Spinning mode, bool& yielded) noexcept {
    WaitNode* first = take_picked(st);
    if (!first) {
        count(Handover::no_waiter);
        PyThreadState* ts = PyEval_SaveThread();
        st.mutex.unlock();
        return ts;
    }
    WaitNode* rest = first->next;
    const uint64_t served = served_for(st);
    PyThreadState* ts = nullptr;
    GilWanted wanted;
    const bool may_hand =
        kCanHandGil && mode != Spinning::never && !pyutil::interpreter_finalizing() && may_hand_gil(st, wanted);
    // Our turn is over while another thread waits: the one we let go lines up behind it.
    // Otherwise it takes the GIL at once, before whoever lines up.
    const uint32_t turn = wanted.any() && !may_hand ? WaitNode::kYield : 0;
    yielded = turn != 0;
    if (may_hand) {
        bool handed = hand_gil_to(st, first, served, ts);
        if (handed) {
            count(Handover::gil_handed);
        } else if (wanted.in_take_gil && st.turn_from_line.load(std::memory_order_relaxed)) {
            // Our turn, which a thread in take_gil waits to follow: let go, the GIL would
            // go to that thread while ours wakes up, and this pair would wait a whole round
            // for its next turn. Keep it for ours, as long as a wake-up on a busy machine
            // takes. (The first in line leaves it to us until our turn is over.)
            handed =
                call_and_hand_gil(st, first, served, ts, kTurnCallMicroseconds * ticks_per_microsecond(), mode);
            if (handed) count(Handover::gil_handed_called);
        } else if (quick_pair(st) && !st.calls.pausing() &&
                   (handed = call_and_hand_gil(st, first, served, ts, max_spin_ticks(), mode))) {
            st.calls.spun(true);
            count(Handover::gil_handed_called);
        }
        if (handed) {
            count_handover(st);
            let_go_all(rest, served);
            return ts;
        }
    }
    count(turn == WaitNode::kYield ? Handover::gil_yielded : Handover::gil_dropped);
    ts = PyEval_SaveThread();
    if (yielded) {
        st.turn_from_line.store(false, std::memory_order_relaxed);
        if (st.gil_turns) st.gil_turns->end_turn(!wanted.in_take_gil);
    }
    const bool asleep = first->state.load(std::memory_order_relaxed) & WaitNode::kSleeping;
    st.runner.store(asleep ? Runner::waking : Runner::taking_gil, std::memory_order_relaxed);
    let_go(first, WaitNode::kLock | turn, served);
    let_go_all(rest, served);
    return ts;
}

// How often an interruptible wait looks for signals. A signal that lands while we spin,
// or just before we sleep, does not interrupt the sleep; looking again now and then is
// what makes Ctrl-C reliable.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

enum class Await { let_go, timed_out, look_for_signals };

// Spins for at most `budget` ticks until the node is let go, giving up early when the
// thread it waits for is stuck behind another thread's GIL. True when let go.
bool spin_for_let_go(ConditionState& st, WaitNode& node, uint64_t budget) noexcept {
    const uint64_t start = spin_ticks();
    node.heartbeat.store(start, std::memory_order_relaxed);
    const uint64_t stuck = 2 * ticks_per_microsecond();  // an uncontended take is far quicker
    uint64_t taking_since = 0;
    for (unsigned i = 1;; ++i) {
        if (node.state.load(std::memory_order_acquire) & WaitNode::kReady) {
            count(Handover::spin_won);
            return true;
        }
        cpu_relax();
        if ((i & 15u) != 0) continue;
        const uint64_t now = spin_ticks();
        node.heartbeat.store(now, std::memory_order_relaxed);
        if (now - start >= budget || (st.runner.load(std::memory_order_relaxed) == Runner::taking_gil && taking_since &&
                                      now - taking_since > stuck)) {
            count(Handover::spin_lost);
            return false;
        }
        if (st.runner.load(std::memory_order_relaxed) != Runner::taking_gil) taking_since = 0;
        else if (!taking_since) taking_since = now;
    }
}

// Waits, without the GIL, until the node is let go: spins while that is likely to pay,
// then sleeps. While `receptive` and kSleeping is clear, a GIL may be handed to us, so
// nothing else may block meanwhile; a waiter that is not receptive stays marked asleep.
// `policy` (none: sleep at once) says how long to spin, and learns whether that paid;
// `mode` whether a CPU is left for the spin. A `serving` wait's pair is quiet once it
// sleeps.
Await await_let_go(ConditionState& st, WaitNode& node, SpinPolicy* policy, Spinning mode,
                   const Clock::time_point* deadline, bool look_for_signals, bool serving,
                   bool receptive = true) noexcept {
    const uint64_t budget = policy && receptive ? policy->budget() : 0;
    if (budget && !(node.state.load(std::memory_order_relaxed) & WaitNode::kSleeping)) {
        const SpinPermit permit(st.crowding, mode);
        if (permit) {
            const bool paid = spin_for_let_go(st, node, budget);
            policy->backoff.spun(paid);
            if (paid) return Await::let_go;
        } else {
            count(Handover::no_spin);
        }
    } else {
        count(Handover::no_spin);
    }
    const Clock::time_point look_again = Clock::now() + kSignalCheckInterval;
    const bool slice = look_for_signals && (!deadline || look_again < *deadline);
    const Clock::time_point* until = slice ? &look_again : deadline;
    for (;;) {
        uint32_t seen = node.state.load(std::memory_order_acquire);
        if (seen & WaitNode::kReady) return Await::let_go;
        if (receptive && (seen & WaitNode::kCall)) {
            // Called: spin for the hand-over that is coming.
            if (!node.state.compare_exchange_weak(seen, seen & ~(WaitNode::kSleeping | WaitNode::kCall),
                                                  std::memory_order_acq_rel))
                continue;
            if (spin_for_let_go(st, node, max_spin_ticks())) return Await::let_go;
            st.calls.spun(false);
            continue;
        }
        if (!(seen & WaitNode::kSleeping)) {
            if (!node.state.compare_exchange_weak(seen, seen | WaitNode::kSleeping, std::memory_order_acq_rel))
                continue;
            seen |= WaitNode::kSleeping;
        }
        if (serving) mark_pair_quiet(st);
        count(Handover::slept);
        const FutexWake woke = futex_wait(node.state, seen, until);
        const uint32_t now = node.state.load(std::memory_order_acquire);
        if (now & WaitNode::kReady) return Await::let_go;
        if (now != seen) continue;
        if (woke == FutexWake::timed_out) return slice ? Await::look_for_signals : Await::timed_out;
        if (woke == FutexWake::interrupted && look_for_signals) return Await::look_for_signals;
    }
}

void begin_turn(ConditionState& st, bool from_line) noexcept {
    st.turn_handovers.store(0, std::memory_order_relaxed);
    st.turn_from_line.store(from_line, std::memory_order_relaxed);
}

// How long a thread let go without the GIL leaves it to a thread that was waiting for
// it: about what that thread's wake-up costs. Past that, the waiter is not coming soon
// (its CPU is busy) and we take our turn; it will get the GIL at the next slice's end.
constexpr uint64_t kYieldMicroseconds = 100;

// Lets a thread asleep in the interpreter's take_gil have the GIL we were not handed
// before we take it: running already, we would snatch it each time and the waiter,
// woken for nothing, would sleep again. Ends once some thread holds the GIL.
void leave_gil_to_waiter(const ConditionState& st) noexcept {
    const uint64_t start = spin_ticks();
    const uint64_t most = kYieldMicroseconds * ticks_per_microsecond();
    while (!gil_locked() && (gil_waited_for() || (st.gil_turns && st.gil_turns->waiting()))) {
        if (spin_ticks() - start >= most) return;
        for (int i = 0; i < 16; ++i) cpu_relax();
    }
}

// After being let go: takes what was not handed over (the lock, the GIL), so that the
// wait returns with both, and starts this thread's turn.
void resume_let_go(ConditionState& st, WaitNode& node, PyThreadState* ts) noexcept {
    const uint32_t got = node.state.load(std::memory_order_acquire);
    if (got & WaitNode::kGil) {
        attach_handed_gil(ts);
        if (!(got & WaitNode::kLock) && !st.mutex.try_lock()) {
            PyThreadState* again = PyEval_SaveThread();
            st.mutex.lock();
            take_gil_back(again);
        }
    } else {
        if (!(got & WaitNode::kLock)) st.mutex.lock();
        if (got & WaitNode::kYield) leave_gil_to_waiter(st);
        st.runner.store(Runner::taking_gil, std::memory_order_relaxed);
        if (got & WaitNode::kYield) {
            // Behind the threads that waited before us; our pair's next turn begins then.
            if (st.gil_turns) st.gil_turns->take(ts, take_gil_back);
            else take_gil_back(ts);
            begin_turn(st, true);
        } else {
            take_gil_back(ts);
            // Taken in the interpreter's order, like any thread's: a turn begins, unless
            // this is a turn that came out of line (its partner was asleep).
            if (!st.turn_from_line.load(std::memory_order_relaxed)) begin_turn(st, false);
        }
    }
    st.runner.store(Runner::running, std::memory_order_relaxed);
    st.turn_began.store(spin_ticks(), std::memory_order_relaxed);
}

}  // namespace

bool deadline_from(double timeout_s, Clock::time_point& out) {
    if (timeout_s < 0 || !std::isfinite(timeout_s)) return false;
    const double capped = std::min(timeout_s, 1e9);
    out = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
    return true;
}

bool acquire_timed(ConditionState& st, bool blocking, double timeout_s) {
    const unsigned long me = current_thread();
    if (st.owner.load(std::memory_order_relaxed) == me) {
        ++st.depth;
        return true;
    }
    bool got = st.mutex.try_lock();
    if (!got && blocking) {
        Clock::time_point deadline;
        const bool limited = deadline_from(timeout_s, deadline);
        const bool may_spin = spinning(st) != Spinning::never;
        pyutil::GilReleased unlocked;
        got = st.mutex.lock_until(limited ? &deadline : nullptr, may_spin);
    }
    if (got) {
        st.owner.store(me, std::memory_order_relaxed);
        st.depth = 1;
    }
    return got;
}

Py_ssize_t count_waiters(ConditionState& st) noexcept {
    WaitersLock guard(st);
    Py_ssize_t waiters = 0;
    for (WaitNode* n = st.head; n; n = n->next) ++waiters;
    return waiters;
}

bool owns(const ConditionState& st) noexcept { return st.owner.load(std::memory_order_relaxed) == current_thread(); }

void acquire(ConditionState& st) { acquire_timed(st, true, -1); }

void release(ConditionState& st) noexcept {
    if (--st.depth > 0) return;
    st.owner.store(0, std::memory_order_relaxed);
    // We go on running Python: the picked waiters take the lock and the GIL themselves.
    WaitNode* picked = take_picked(st);
    const uint64_t served = picked ? served_for(st) : 0;
    st.mutex.unlock();
    let_go_all(picked, served);
}

WaitResult wait(ConditionState& st, double timeout_s, OnSignal on_signal, WaitRole role) {
    // Only the main thread runs signal handlers; elsewhere a signal can't end the wait.
    const bool interruptible = on_signal != OnSignal::ignore && handles_signals();
    WaitNode node;
    append_waiter(st, &node);  // after our own notifies: they can't pick us
    const long depth = st.depth;
    const unsigned long me = st.owner.load(std::memory_order_relaxed);
    st.depth = 0;
    st.owner.store(0, std::memory_order_relaxed);
    Clock::time_point deadline;
    bool limited = deadline_from(timeout_s, deadline);
    SpinPolicy& policy = st.spin[static_cast<int>(role)];
    if (role == WaitRole::asking) mark_pair_busy(st);
    const Spinning mode = spinning(st);

    node.heartbeat.store(spin_ticks(), std::memory_order_relaxed);
    bool yielded = false;
    PyThreadState* ts = give_up_for_wait(st, mode, yielded);
    const bool serving = role == WaitRole::serving;
    for (;;) {
        // A partner that lines up for the GIL answers a round of turns later: no spin
        // would see it, and one that ran out would only teach the policy to stop spinning.
        const Await got = await_let_go(st, node, yielded ? nullptr : &policy, mode, limited ? &deadline : nullptr,
                                       interruptible, serving);
        if (got == Await::let_go) break;
        if (got == Await::timed_out) {
            if (unlink_waiter(st, &node)) {
                st.mutex.lock();
                take_gil_back(ts);
                st.owner.store(me, std::memory_order_relaxed);
                st.depth = depth;
                return WaitResult::timed_out;
            }
            limited = false;  // picked meanwhile: it is let go shortly, as notified
            continue;
        }
        // Signals may be waiting for their Python handlers. kSleeping is set (we slept),
        // so nobody hands us the GIL while we take it here.
        take_gil_back(ts);
        if (PyErr_CheckSignals() < 0) {
            const bool still_waiting = unlink_waiter(st, &node);
            if (still_waiting && on_signal == OnSignal::leave && depth == 1) return WaitResult::interrupted_unlocked;
            {
                pyutil::GilReleased unlocked;
                bool handed_lock = false;
                if (!still_waiting) {
                    // Picked meanwhile: it is let go shortly, with the lock or without
                    // (not with the GIL: we are about to take it ourselves).
                    await_let_go(st, node, nullptr, Spinning::never, nullptr, false, serving, false);
                    handed_lock = node.state.load(std::memory_order_acquire) & WaitNode::kLock;
                }
                if (!handed_lock) st.mutex.lock();
            }
            st.owner.store(me, std::memory_order_relaxed);
            st.depth = depth;
            return WaitResult::interrupted;
        }
        ts = PyEval_SaveThread();
    }
    policy.learn(node.served_for);
    const bool handed_gil = node.state.load(std::memory_order_acquire) & WaitNode::kGil;
    resume_let_go(st, node, ts);
    st.owner.store(me, std::memory_order_relaxed);
    st.depth = depth;
    // A handed GIL skips the interpreter's own look for signals that another thread
    // took in (taking the GIL makes the main thread look); look here instead.
    if (handed_gil && interruptible && PyErr_CheckSignals() < 0) return WaitResult::interrupted;
    return WaitResult::notified;
}

void notify(ConditionState& st, Py_ssize_t n) noexcept {
    WaitersLock guard(st);
    while (n-- > 0 && st.head) {
        WaitNode* node = st.head;
        st.head = node->next;
        if (!st.head) st.tail = nullptr;
        // Under the waiters' lock: a waiter that times out now finds itself picked.
        node->state.fetch_or(WaitNode::kPicked, std::memory_order_relaxed);
        node->next = nullptr;
        if (st.picked_tail) st.picked_tail->next = node;
        else st.picked_head = node;
        st.picked_tail = node;
    }
}

#if PY_VERSION_HEX >= 0x030D0000
namespace {

// Where a thread keeps what it learnt: its own state dict, which the C API offers
// extensions for facts about one thread.
constexpr const char* kSignalThreadKey = "kestrun.blocking.handles_signals";

bool ask_threading() {
    pyutil::SavedError outer;
    pyutil::Ref threading = pyutil::Ref::steal(PyImport_ImportModule("threading"));
    pyutil::Ref main =
        threading ? pyutil::Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : pyutil::Ref();
    pyutil::Ref ident = main ? pyutil::Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : pyutil::Ref();
    const bool is_main =
        ident && PyLong_Check(ident.get()) && PyLong_AsUnsignedLong(ident.get()) == PyThread_get_thread_ident();
    PyErr_Clear();
    return is_main;
}

}  // namespace
#endif

bool handles_signals() {
#if PY_VERSION_HEX < 0x030D0000
    return _PyOS_IsMainThread();
#else
    // No public call says so any more: threading does, asked once per thread.
    PyObject* known = nullptr;
    PyObject* dict = PyThreadState_GetDict();
    if (dict) known = PyDict_GetItemString(dict, kSignalThreadKey);
    if (known) return known == Py_True;
    const bool is_main = ask_threading();
    if (dict && PyDict_SetItemString(dict, kSignalThreadKey, is_main ? Py_True : Py_False) < 0) PyErr_Clear();
    return is_main;
#endif
}

namespace {

// Takes `mutex` in slices, running signal handlers between them; false when one raised.
bool lock_in_slices(FutexMutex& mutex, bool may_spin) {
    for (;;) {
        bool got;
        {
            pyutil::GilReleased unlocked;
            const Clock::time_point look_again = Clock::now() + kSignalCheckInterval;
            got = mutex.lock_until(&look_again, may_spin);
        }
        if (got) return true;
        if (PyErr_CheckSignals() < 0) return false;
    }
}

}  // namespace

void lock_letting_gil_go(FutexMutex& mutex, bool may_spin) {
    if (mutex.try_lock()) return;
    pyutil::GilReleased unlocked;
    mutex.lock(may_spin);
}

bool lock_interruptibly(FutexMutex& mutex, bool may_spin) {
    if (mutex.try_lock()) return true;
    if (!handles_signals()) {
        lock_letting_gil_go(mutex, may_spin);
        return true;
    }
    return lock_in_slices(mutex, may_spin);
}

// ---- after fork(), in the child ---------------------------------------------------

void reset_after_fork(ConditionState& st) noexcept {
    st.mutex.reset_after_fork();
    st.waiters_mutex.reset_after_fork();
    st.owner.store(0, std::memory_order_relaxed);
    st.depth = 0;
    st.head = st.tail = nullptr;
    st.picked_head = st.picked_tail = nullptr;
    st.runner.store(Runner::unknown, std::memory_order_relaxed);
    st.pair_busy.store(false, std::memory_order_relaxed);  // the owner's count starts again too
}

void leave_crowding(ConditionState& st) noexcept {
    if (st.crowding && st.pair_busy.exchange(false, std::memory_order_relaxed)) st.crowding->pair_quiet();
}

void forget_signal_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* dict = PyThreadState_GetDict()) {
        if (PyDict_DelItemString(dict, kSignalThreadKey) < 0) PyErr_Clear();
    }
#endif
}

bool acquire_interruptibly(ConditionState& st) {
    const unsigned long me = current_thread();
    if (st.owner.load(std::memory_order_relaxed) == me) {
        ++st.depth;
        return true;
    }
    if (!lock_interruptibly(st.mutex, spinning(st) != Spinning::never)) return false;
    st.owner.store(me, std::memory_order_relaxed);
    st.depth = 1;
    return true;
}

}  // namespace kestrun::blocking
