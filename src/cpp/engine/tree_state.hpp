// What the engine keeps about one tree beside its lock and condition: which thread its
// worker is, whether it has ended and why, and where a stop stands. It is the state of
// the record's `cond`, so these facts live with the lock that guards them.
#pragma once
#include <Python.h>

#include <atomic>

#include "blocking/condition.hpp"
#include "pyutil/py_ref.hpp"

namespace kestrun {

struct TreeState final : ConditionState {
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

// The state of a record's condition; `cond` must be one the engine made (is_condition
// with the runtime's condition type), which always carries a TreeState.
inline TreeState& tree_state(PyObject* cond) { return static_cast<TreeState&>(condition_state(cond)); }

// Holds a tree's send gate for a scope.
class SendGate {
public:
    explicit SendGate(TreeState& st, Blocking how = Blocking::plain) : st_(st) {
        if (how == Blocking::plain) lock_letting_gil_go(st_.send_gate);
        else held_ = lock_interruptibly(st_.send_gate);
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
    TreeState& st_;
    bool held_ = true;
};

}  // namespace kestrun
