// The caller's half of the handshake: one command in, its answer out.
#include "engine_methods.hpp"
#include "event_loop_waits.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "name_equality.hpp"
#include "tree_record.hpp"
#include "wait_cycles.hpp"

namespace kestrun::engine {
namespace {

// The worker has ended and nobody will answer: fail with the reason it gave.
void worker_gone(TreeState& st, PyObject* tree_id, PyObject* command_type, PendingFailure& failure) {
    pyutil::Ref why = st.end_message ? st.end_message : compose(Msg::worker_ended, {tree_id});
    if (why) failure.set(PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why.get()});
}

// The error behind `triple`, if the worker left one with it; both are let go here.
pyutil::Ref take_cause(TreeState& st, PyObject* triple) {
    pyutil::Ref cause = st.cause_of.get() == triple ? st.cause : pyutil::Ref();
    st.cause_of.reset();
    st.cause.reset();
    return cause;
}

// A caller interrupted while it waited (Ctrl-C) left its command behind; its answer
// must not reach the next caller. Waits for that answer and drops it.
bool drop_orphaned_answer(TreeState& st, TreeRecord& rec, blocking::ConditionLock& lock) {
    while (st.orphaned.load()) {
        pyutil::Ref left = slot_get(rec.result.get());
        if (!left) return false;
        if (left.get() != Py_None) {
            if (!slot_set(rec.result.get(), Py_None)) return false;
            take_cause(st, left.get());
            st.orphaned = false;
        } else if (st.worker_ended) {
            st.orphaned = false;
        } else if (const blocking::WaitResult woke = blocking::wait(st, -1, blocking::OnSignal::leave);
                   woke == blocking::WaitResult::interrupted || woke == blocking::WaitResult::interrupted_unlocked) {
            if (woke == blocking::WaitResult::interrupted_unlocked) lock.forget();
            return false;
        }
    }
    return true;
}

// Hands the command over and takes the answer: its value, or a failure to report once
// the gate and the lock are let go. False with an error set when something else went
// wrong (Ctrl-C among them).
bool exchange(RuntimeData& rt, TreeRecord& rec, PyObject* tree_id, PyObject* command_type, PyObject* params,
              pyutil::Ref& value, PendingFailure& failure) {
    TreeState& st = *rec.state;
    pyutil::Ref why;
    if (!worker_within_reach(st, tree_id, why)) {
        if (why) failure.set(PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why.get()});
        return static_cast<bool>(why);
    }
    WaitingOn waiting(rt, st);
    if (!waiting.entered()) {
        if (waiting.cycle())
            failure.set(PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, waiting.cycle()});
        return waiting.cycle() != nullptr;
    }
    pyutil::Ref command = make_command(rt, command_type, params);
    if (!command) return false;

    SendGate one_at_a_time(st, blocking::Blocking::interruptible);
    if (!one_at_a_time.held()) return false;
    blocking::ConditionLock lock(st, blocking::Blocking::interruptible);
    if (!lock.held()) return false;
    // A stop counts itself before it reaches for the lock: a command sent after that
    // (by the caller whose loop the stop just ended, say) is refused like one sent later.
    if (st.stopping || st.stops_pending > 0) {
        failure.set(PyExc_ValueError, Msg::tree_not_held, {tree_id});
        return true;
    }
    if (!drop_orphaned_answer(st, rec, lock)) return false;
    pyutil::Ref triple = slot_get(rec.result.get());
    if (!triple) return false;
    if (triple.get() == Py_None) {
        // No answer is waiting already (one would be a worker's failure report).
        if (st.worker_ended) {
            worker_gone(st, tree_id, command_type, failure);
            return static_cast<bool>(failure);
        }
        if (!slot_set(rec.command.get(), command.get())) return false;
        // Awake from the notify on (posts made meanwhile are seen before it sleeps again),
        // so that a poster does not wait for the lock the worker keeps while it serves.
        st.worker_idle = false;
        blocking::notify(st, 1);
        for (;;) {
            triple = slot_get(rec.result.get());
            if (!triple) return false;
            if (triple.get() != Py_None) break;
            if (st.worker_ended) {
                worker_gone(st, tree_id, command_type, failure);
                return static_cast<bool>(failure);
            }
            const blocking::WaitResult woke = blocking::wait(st, -1, blocking::OnSignal::leave);
            if (woke == blocking::WaitResult::interrupted || woke == blocking::WaitResult::interrupted_unlocked) {
                // The signal's error goes to our caller; the command stays with the worker,
                // and whoever comes next drops its answer.
                if (woke == blocking::WaitResult::interrupted_unlocked) lock.forget();
                st.orphaned.store(true);
                return false;
            }
        }
    }
    pyutil::Ref cause = take_cause(st, triple.get());
    if (!slot_set(rec.result.get(), Py_None)) return false;
    // (kind, tree id, value): only the kind and the value matter here.
    pyutil::Ref parts = unpack_exactly(triple.get(), 3);
    if (!parts) return false;
    value = pyutil::Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2));
    const int is_error = equals_name(PyTuple_GET_ITEM(parts.get(), 0), rt.names.error.get());
    if (is_error < 0) return false;
    if (!is_error) return true;
    // A stop ended the tick loop this command was in: say so, rather than how the
    // core put it.
    if (st.loop_interrupted && cause && is_tree_interrupted(cause.get())) {
        value = compose(Msg::stopped_in_loop, {tree_id});
        if (!value) return false;
    }
    failure.set(PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, value.get()}, cause.get());
    value.reset();
    return true;
}

}  // namespace

PyObject* send_command(RuntimeData& rt, PyObject* self, PyObject* tree_id, PyObject* command_type, PyObject* params) {
    pyutil::Ref trees;
    TreeRecord rec;
    if (!find_tree(rt, self, tree_id, trees, rec)) return nullptr;
    if (on_own_worker(*rec.state)) return refuse_own_worker(rt, tree_id, command_type);
    if (on_event_loop(rt)) {
        const int waits = waits_on_event_loop(rt, *rec.state, command_type);
        if (waits != 0) return waits > 0 ? refuse_on_event_loop(rt, tree_id, command_type) : nullptr;
    }
    pyutil::Ref value;
    PendingFailure failure;
    if (!exchange(rt, rec, tree_id, command_type, params, value, failure)) return nullptr;
    // Everything is let go by now: the log line's sinks may call the engine.
    if (failure) return failure.report(rt);
    return value.release();
}

PyObject* m_send_command(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "command_type", Kind::str) ||
        !check_arg(a[3], "params", Kind::dict, true))
        return nullptr;
    return send_command(rt, a[0], a[1], a[2], a[3]);
}

}  // namespace kestrun::engine
