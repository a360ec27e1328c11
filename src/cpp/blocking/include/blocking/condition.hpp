// A reentrant lock with one condition, usable from Python with threading.Condition's
// interface, and from C++ code directly. What a user of it keeps beside the lock (the
// engine: a tree's lifecycle) lives in a state derived from ConditionState.
#pragma once
#include <Python.h>

#include <atomic>
#include <memory>

#include "blocking/cpu_crowding.hpp"
#include "blocking/futex_lock.hpp"
#include "blocking/gil_turns.hpp"
#include "blocking/spin_policy.hpp"
#include "pyutil/py_ref.hpp"

namespace kestrun::blocking {

// What moves between CPUs as one piece.
constexpr std::size_t kCacheLine = 64;

// One waiter, on its own stack. `state` holds the bits below; a waiter leaves wait()
// only once it is off the list or has been let go (kReady), so a notifier that picked
// it may still write to it until then.
struct WaitNode {
    static constexpr uint32_t kSleeping = 1;  // asleep in the kernel (or about to be): wake it
    static constexpr uint32_t kPicked = 2;    // a notify chose it; it goes once the lock is let go
    static constexpr uint32_t kReady = 4;     // let go: it may return
    static constexpr uint32_t kLock = 8;      // ... holding the lock, handed over
    static constexpr uint32_t kGil = 16;      // ... holding the GIL, handed over
    static constexpr uint32_t kCall = 32;     // asleep, asked to wake up and spin for a hand-over
    static constexpr uint32_t kYield = 64;    // ... without the GIL, which threads that waited for it take first
    WaitNode* next = nullptr;
    std::atomic<uint32_t> state{0};
    // How long the thread that let it go had worked since its own turn began (ticks),
    // written before kReady: what this kind of wait costs when nobody has to wake up.
    uint64_t served_for = 0;
    // Renewed (spin_ticks) while it spins: a GIL is handed only to a waiter whose CPU is
    // running it now, not to one the kernel has just put aside. On a cache line of its
    // own: the spinner's stores must not take `state` away from the thread letting it go.
    alignas(kCacheLine) std::atomic<uint64_t> heartbeat{0};
};

// What the thread that was last handed the lock is doing, as far as this condition
// knows; its partner spins only while that thread is on its way to answering.
enum class Runner : uint32_t {
    unknown,     // nobody was handed the lock, or it went back to its own work
    running,     // it holds the GIL
    waking,      // it was asleep and is being woken
    taking_gil,  // it is taking the GIL (long only when another thread holds it)
};

// The two sides of an exchange on one condition (a tree's worker serves, its callers
// ask); each learns how long its own waits take.
enum class WaitRole : uint8_t { serving = 0, asking = 1 };

struct ConditionState {
    virtual ~ConditionState() = default;
    // Python references a derived state holds, for the collector (the condition object
    // is tracked by it): visit each, and drop each.
    virtual int traverse(visitproc, void*) { return 0; }
    virtual void clear() {}

    FutexMutex mutex;
    std::atomic<unsigned long> owner{0};
    long depth = 0;  // recursion depth; touched by the owner only
    // Waiters in arrival order. Guarded by a short lock of its own (held for a few
    // pointer moves, never across a wait), so that a waiter interrupted by a signal can
    // leave while another thread holds the condition's lock.
    FutexMutex waiters_mutex;
    WaitNode* head = nullptr;
    WaitNode* tail = nullptr;

    // Waiters a notify took off the list, let go only when the lock is: woken at once,
    // they would only block again on the lock we still hold. Owner only.
    WaitNode* picked_head = nullptr;
    WaitNode* picked_tail = nullptr;

    // Read by the spinning partner: on a line of its own, so that its reads don't take
    // the rest of the state away from the thread holding the lock as it writes.
    alignas(kCacheLine) std::atomic<Runner> runner{Runner::unknown};
    // When the thread that was last let go had the lock and the GIL again (spin_ticks).
    alignas(kCacheLine) std::atomic<uint64_t> turn_began{0};
    // This condition's turn with the GIL: it begins when one of its threads takes the
    // GIL the ordinary way or comes out of line for it; while other threads want the GIL,
    // its threads hand it straight to each other a bounded number of times.
    std::atomic<uint32_t> turn_handovers{0};
    // Whether that turn came out of the line of gil_turns (then its threads keep the GIL
    // for each other while they wake: the next in line took its place in take_gil).
    std::atomic<bool> turn_from_line{false};
    SpinPolicy spin[2];  // by WaitRole: what each side's waits cost
    // Where a thread of this condition lines up to take the GIL after a wait; shared by
    // every condition of one owner (none: take it directly).
    GilTurns* gil_turns = nullptr;
    // Whether waking a sleeping partner and spinning, GIL held, until it spins pays.
    SpinBackoff calls;
    // Whether this condition's threads leave a CPU to spare, with the other pairs of the
    // same owner (none: spin as the policies say). `pair_busy`: this pair is counted
    // there, from a question until its serving thread sleeps for the next.
    CpuCrowding* crowding = nullptr;
    std::atomic<bool> pair_busy{false};
};

struct ConditionObject {
    PyObject_HEAD ConditionState* state;
};

// Creates the heap type, named `qualified_name` (a string that outlives the type); the
// result is a new reference or null with an error set.
PyObject* make_condition_type(const char* qualified_name);
bool is_condition(PyObject* obj, PyObject* condition_type);
// A new condition object that owns `state` from now on (also when this fails), or null
// with an error set.
PyObject* new_condition(PyObject* condition_type, std::unique_ptr<ConditionState> state);
ConditionState& condition_state(PyObject* condition);

// All of these are called with the GIL held and never block while holding it.
bool owns(const ConditionState& st) noexcept;
void acquire(ConditionState& st);
void release(ConditionState& st) noexcept;
enum class WaitResult { notified, timed_out, interrupted, interrupted_unlocked };
enum class OnSignal { ignore, relock, leave };
// Waits to be notified (timeout_s < 0: no limit); the lock is held again afterwards.
// On the main thread, a signal whose Python handler raises (Ctrl-C) ends the wait with
// that error set, unless `ignore`: `interrupted` with the lock held again, or, for
// `leave` when the lock was held once, `interrupted_unlocked` without it (it may be
// held for long by the thread we were waiting for).
//
// Letting the lock go, a wait hands it to the first waiter its notifies picked, and
// the GIL too when that waiter is spinning (this thread stops running Python, the other
// starts, and the GIL is never free for a third thread to snatch); otherwise it lets
// the GIL go before it wakes anyone, so the woken thread does not find it held.
WaitResult wait(ConditionState& st, double timeout_s, OnSignal on_signal = OnSignal::ignore,
                WaitRole role = WaitRole::asking);
// Picks up to n waiters; they go when the lock is let go (by release() or a wait).
void notify(ConditionState& st, Py_ssize_t n) noexcept;

// acquire(), for callers: on the main thread a signal whose Python handler raises
// (Ctrl-C) ends the attempt, with that error set and nothing held.
bool acquire_interruptibly(ConditionState& st);

// A plain mutex taken by a thread that holds the GIL: tried with it held, let go only
// to block; the interruptible form ends as acquire_interruptibly() does.
// Neither spins while `may_spin` is false (no CPU to spare for a spinner).
void lock_letting_gil_go(FutexMutex& mutex, bool may_spin = true);
bool lock_interruptibly(FutexMutex& mutex, bool may_spin = true);

// Whether Python runs signal handlers on the calling thread (its main thread).
bool handles_signals();

// ---- after fork(), in the child --------------------------------------------------
// The child runs only the thread that forked. A lock another thread held stays held in
// the copy, and waiter nodes live on stacks the child does not have: the state is made
// free, with nobody waiting. Nothing else may use it meanwhile.
void reset_after_fork(ConditionState& st) noexcept;

// Before the owner of `crowding` lets a state go: its pair stops counting as busy.
void leave_crowding(ConditionState& st) noexcept;
// The forking thread is the child's main thread now, whatever it was in the parent.
void forget_signal_thread();

enum class Blocking { plain, interruptible };

// Holds the condition's lock for a scope.
class ConditionLock {
public:
    explicit ConditionLock(ConditionState& st, Blocking how = Blocking::plain) : st_(st) {
        if (how == Blocking::plain) acquire(st_);
        else held_ = acquire_interruptibly(st_);
    }
    ~ConditionLock() {
        if (held_) release(st_);
    }
    // False when an interruptible acquire was interrupted (the error is set).
    bool held() const noexcept { return held_; }
    // After a wait that left without taking the lock back.
    void forget() noexcept { held_ = false; }
    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

private:
    ConditionState& st_;
    bool held_ = true;
};

}  // namespace kestrun::blocking
