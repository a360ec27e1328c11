// The condition of one tree record: a reentrant lock with one condition, usable from
// Python with threading.Condition's interface, and from the engine's C++ code directly.
//
// It also carries what the engine must know about the tree's worker beyond the two
// slots (which thread it is, whether it has ended and why, whether a stop has begun),
// so those facts live with the lock that guards them.
#pragma once
#include <Python.h>

#include <atomic>

#include "blocking/futex_lock.hpp"
#include "pyutil/py_ref.hpp"

namespace kestrun {

struct WaitNode {
    WaitNode* next = nullptr;
    std::atomic<uint32_t> signalled{0};
    std::atomic<uint32_t> sleeping{0};
};

struct ConditionState {
    FutexMutex mutex;
    std::atomic<unsigned long> owner{0};
    long depth = 0;                 // recursion depth; touched by the owner only
    // Waiters in arrival order. Guarded by a short lock of its own (held for a few
    // pointer moves, never across a wait), so that a waiter interrupted by a signal can
    // leave while another thread holds the condition's lock.
    FutexMutex waiters_mutex;
    WaitNode* head = nullptr;
    WaitNode* tail = nullptr;

    // Sleeping waiters a notify picked, woken only once the lock is let go: woken at
    // once, they would only block again on the lock we still hold. Owner only.
    static constexpr int kMaxDeferredWakes = 8;
    std::atomic<uint32_t>* deferred_wakes[kMaxDeferredWakes] = {};
    int deferred = 0;

    // Keeps a tree's callers to one outstanding command; taken before the lock.
    FutexMutex send_gate;

    // What the engine tracks about the tree's worker. Guarded by the lock unless atomic.
    std::atomic<unsigned long> worker_ident{0};
    std::atomic<bool> stop_requested{false};  // set where a stop can't wait for the worker
    bool worker_ended = false;
    std::atomic<bool> orphaned{false};  // a caller gave up waiting (a signal): drop its answer
    bool stopping = false;       // a stop has begun: commands are refused from now on
    bool stop_claimed = false;   // one stopper at a time; given back when its stop fails
    Ref end_message;  // why the worker ended, when it ended by failure
};

struct TreeConditionObject {
    PyObject_HEAD
    ConditionState* state;
};

// Creates the heap type; the result is a new reference or null with an error set.
PyObject* make_tree_condition_type();
bool is_tree_condition(PyObject* obj, PyObject* condition_type);
// A new condition object, or null with an error set.
PyObject* new_tree_condition(PyObject* condition_type);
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
WaitResult wait(ConditionState& st, double timeout_s, OnSignal on_signal = OnSignal::ignore);
void notify(ConditionState& st, Py_ssize_t n) noexcept;
// Takes the send gate, letting the GIL go if it has to wait.
void acquire_gate(ConditionState& st);

// The same two, for callers: on the main thread a signal whose Python handler raises
// (Ctrl-C) ends the attempt, with that error set and nothing held.
bool acquire_interruptibly(ConditionState& st);
bool acquire_gate_interruptibly(ConditionState& st);

enum class Blocking { plain, interruptible };

// Holds a tree's lock for a scope.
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

// Holds a tree's send gate for a scope.
class SendGate {
public:
    explicit SendGate(ConditionState& st, Blocking how = Blocking::plain) : st_(st) {
        if (how == Blocking::plain) acquire_gate(st_);
        else held_ = acquire_gate_interruptibly(st_);
    }
    ~SendGate() { release(); }
    // False when an interruptible acquire was interrupted (the error is set).
    bool held() const noexcept { return held_; }
    void release() noexcept {
        if (held_) st_.send_gate.unlock();
        held_ = false;
    }
    SendGate(const SendGate&) = delete;
    SendGate& operator=(const SendGate&) = delete;

private:
    ConditionState& st_;
    bool held_ = true;
};

}  // namespace kestrun
