// What the engine keeps about one tree beside its lock and condition: which thread its
// worker is, whether it has ended and why, and where a stop stands. It is the state of
// the record's `cond`, so these facts live with the lock that guards them.
#pragma once
#include <Python.h>

#include <atomic>
#include <deque>

#include "blocking/condition.hpp"
#include "engine/runtime.hpp"
#include "pyutil/py_ref.hpp"

namespace kestrun::engine {

// A command an awaiting caller posted (kestrun.aio): the worker serves it when no blocking
// caller's command waits, and calls `done` with its answer instead of leaving it in the
// result slot.
struct PostedCommand {
    pyutil::Ref command;
    pyutil::Ref done;
};

struct TreeState final : blocking::ConditionState {
    // Enters itself in the runtime's list of live trees (the GIL held), which holds the
    // runtime alive for as long as the state lives.
    TreeState(RuntimeData& rt, PyObject* tree_id);
    ~TreeState() override;
    int traverse(visitproc visit, void* arg) override;
    void clear() override;

    // Keeps a tree's callers to one outstanding command; taken before the lock. Only
    // callers touch it: on a cache line of its own, it stays with a lone caller's CPU
    // instead of following the worker's writes to the lines around it.
    alignas(blocking::kCacheLine) blocking::FutexMutex send_gate;

    // What the engine tracks about the tree's worker. Guarded by the lock unless atomic.
    alignas(blocking::kCacheLine) std::atomic<unsigned long> worker_ident{0};
    std::atomic<bool> stop_requested{false};  // set where a stop can't wait for the worker
    bool worker_ended = false;
    std::atomic<bool> orphaned{false};  // a caller gave up waiting (a signal): drop its answer
    bool stopping = false;              // a stop has begun: commands are refused from now on
    bool stop_claimed = false;          // one stopper at a time; given back when its stop fails
    pyutil::Ref end_message;            // why the worker ended, when it ended by failure

    // The error behind the error triple in the result slot, when serving raised one:
    // the sender raises its RuntimeError from it. `cause_of` is that very triple, so a
    // cause never travels with another answer. Guarded by the lock.
    pyutil::Ref cause_of, cause;

    // The rest is read and written with the GIL held, and without the lock, which the
    // worker holds for the whole serving of a command.

    pyutil::Ref tree_id;  // to name the tree in a wait-for cycle
    // The slots the record was made with (see SlotRef).
    pyutil::Ref made_command, made_result;
    // The worker's own engine while it runs, so that a stop can end a tick loop.
    pyutil::Ref engine;
    bool loop_interrupted = false;  // a stop asked that engine to end its loop
    int stops_pending = 0;          // stops under way, counted before they reach for the lock
    // Commands posted and not yet served, in the order they came; and whether the worker
    // is (about to be) asleep with none to serve, so that a poster must wake it.
    std::deque<PostedCommand> posted;
    bool worker_idle = false;
    // The tree this tree's worker is blocked on (a command or a stop it sent), if any.
    TreeState* waiting_on = nullptr;
    // A copy made by fork(): its worker runs in the parent, none here.
    bool inherited = false;
    long parent_pid = 0;

    // The runtime's list of live trees.
    RuntimeData* rt;
    pyutil::Ref runtime;
    TreeState* prev_live = nullptr;
    TreeState* next_live = nullptr;
};

// The state of a record's condition; `cond` must be one the engine made (is_condition
// with the runtime's condition type), which always carries a TreeState.
inline TreeState& tree_state(PyObject* cond) { return static_cast<TreeState&>(blocking::condition_state(cond)); }

// Keeps `error` (with its traceback) as the cause of the error triple `triple` just put
// in the tree's result slot; the worker holds the lock.
void keep_cause(TreeState& st, PyObject* triple, const pyutil::CaughtError& error);

// The tree whose worker the calling thread is, or null.
TreeState* tree_served_here(RuntimeData& rt);

// While a worker serves its tree: the calling thread is known as that tree's worker.
class ServingHere {
public:
    ServingHere(RuntimeData& rt, TreeState& st);
    ~ServingHere();
    ServingHere(const ServingHere&) = delete;
    ServingHere& operator=(const ServingHere&) = delete;

private:
    RuntimeData& rt_;
    unsigned long ident_;
};

// Whether the tree's worker can still answer: not in a forked child (the worker runs in
// the parent), and not once the interpreter is finalizing (no worker takes the GIL
// again). When it can't, `why` says so, or is empty with an error set.
// (explain_out_of_reach fills `why` for one that can't, and is false.)
bool explain_out_of_reach(const TreeState& st, PyObject* tree_id, pyutil::Ref& why);
inline bool worker_within_reach(const TreeState& st, PyObject* tree_id, pyutil::Ref& why) {
    return (!st.inherited && !pyutil::interpreter_finalizing()) || explain_out_of_reach(st, tree_id, why);
}

// A stop ends a tick_until_success / tick_until_failure loop after the tick in progress
// (a single tick, and any other command, is waited for): when `command` (what the
// command slot holds) is such a loop, asks the worker's engine to end it, without the
// tree's lock, which the worker holds for as long as it serves. True when this asked.
bool interrupt_loop(RuntimeData& rt, TreeState& st, PyObject* command);
// Loops run to their end again: the stops that asked did not go ahead.
void withdraw_interrupt(RuntimeData& rt, TreeState& st);

// In a forked child: every live record is marked as having no worker (it is the
// parent's), with its locks free and nobody waiting.
void forget_workers_after_fork(RuntimeData& rt);
// Has forget_workers_after_fork run in every child this process forks from now on;
// false with an error set.
bool watch_forks(RuntimeData& rt);

// Holds a tree's send gate for a scope.
class SendGate {
public:
    explicit SendGate(TreeState& st, blocking::Blocking how = blocking::Blocking::plain) : st_(st) {
        if (how == blocking::Blocking::plain) blocking::lock_letting_gil_go(st_.send_gate);
        else held_ = blocking::lock_interruptibly(st_.send_gate);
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

}  // namespace kestrun::engine
