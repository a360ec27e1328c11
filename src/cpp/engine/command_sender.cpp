// The caller's half of the handshake: one command in, its answer out.
#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "tree_record.hpp"

namespace kestrun {
namespace {

// A new command record {"type": ..., "params": ...}; an absent or empty map becomes a
// new empty one, a non-empty one is passed as it is.
Ref make_command(RuntimeData& rt, PyObject* command_type, PyObject* params) {
    Ref record = Ref::steal(PyDict_New());
    if (!record) return {};
    Ref own_params;
    if (params && params != Py_None && PyDict_GET_SIZE(params) > 0) own_params = Ref::borrow(params);
    else own_params = Ref::steal(PyDict_New());
    if (!own_params || PyDict_SetItem(record.get(), rt.names.type.get(), command_type) < 0 ||
        PyDict_SetItem(record.get(), rt.names.params.get(), own_params.get()) < 0)
        return {};
    return record;
}

PyObject* command_failed(RuntimeData& rt, PyObject* tree_id, PyObject* command_type, PyObject* why) {
    return fail(rt, PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why});
}

// The worker has ended and nobody will answer: fail with the reason it gave.
PyObject* worker_gone(RuntimeData& rt, TreeState& st, PyObject* tree_id, PyObject* command_type) {
    if (st.end_message) return command_failed(rt, tree_id, command_type, st.end_message.get());
    Ref why = compose(Msg::worker_ended, {tree_id});
    return why ? command_failed(rt, tree_id, command_type, why.get()) : nullptr;
}

// A caller interrupted while it waited (Ctrl-C) left its command behind; its answer
// must not reach the next caller. Waits for that answer and drops it.
bool drop_orphaned_answer(TreeState& st, TreeRecord& rec, ConditionLock& lock) {
    while (st.orphaned.load()) {
        Ref left = slot_get(rec.result.get());
        if (!left) return false;
        if (left.get() != Py_None) {
            if (!slot_set(rec.result.get(), Py_None)) return false;
            st.orphaned = false;
        } else if (st.worker_ended) {
            st.orphaned = false;
        } else if (const WaitResult woke = wait(st, -1, OnSignal::leave);
                   woke == WaitResult::interrupted || woke == WaitResult::interrupted_unlocked) {
            if (woke == WaitResult::interrupted_unlocked) lock.forget();
            return false;
        }
    }
    return true;
}

}  // namespace

PyObject* send_command(RuntimeData& rt, PyObject* self, PyObject* tree_id, PyObject* command_type, PyObject* params) {
    Ref trees;
    TreeRecord rec;
    if (!find_tree(rt, self, tree_id, trees, rec)) return nullptr;
    TreeState& st = *rec.state;
    if (on_own_worker(st)) return refuse_own_worker(rt, tree_id, command_type);
    Ref command = make_command(rt, command_type, params);
    if (!command) return nullptr;

    SendGate one_at_a_time(st, Blocking::interruptible);
    if (!one_at_a_time.held()) return nullptr;
    ConditionLock lock(st, Blocking::interruptible);
    if (!lock.held()) return nullptr;
    if (st.stopping) return fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id});
    if (!drop_orphaned_answer(st, rec, lock)) return nullptr;
    Ref triple = slot_get(rec.result.get());
    if (!triple) return nullptr;
    if (triple.get() == Py_None) {
        // No answer is waiting already (one would be a worker's failure report).
        if (st.worker_ended) return worker_gone(rt, st, tree_id, command_type);
        if (!slot_set(rec.command.get(), command.get())) return nullptr;
        notify(st, 1);
        for (;;) {
            triple = slot_get(rec.result.get());
            if (!triple) return nullptr;
            if (triple.get() != Py_None) break;
            if (st.worker_ended) return worker_gone(rt, st, tree_id, command_type);
            const WaitResult woke = wait(st, -1, OnSignal::leave);
            if (woke == WaitResult::interrupted || woke == WaitResult::interrupted_unlocked) {
                // The signal's error goes to our caller; the command stays with the worker,
                // and whoever comes next drops its answer.
                if (woke == WaitResult::interrupted_unlocked) lock.forget();
                st.orphaned.store(true);
                return nullptr;
            }
        }
    }
    if (!slot_set(rec.result.get(), Py_None)) return nullptr;
    // (kind, tree id, value): only the kind and the value matter here.
    Ref parts = unpack_exactly(triple.get(), 3);
    if (!parts) return nullptr;
    PyObject* value = PyTuple_GET_ITEM(parts.get(), 2);
    const int is_error = PyObject_RichCompareBool(PyTuple_GET_ITEM(parts.get(), 0), rt.names.error.get(), Py_EQ);
    if (is_error < 0) return nullptr;
    if (is_error) return command_failed(rt, tree_id, command_type, value);
    return Py_NewRef(value);
}

PyObject* m_send_command(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "command_type", Kind::str) ||
        !check_arg(a[3], "params", Kind::dict, true))
        return nullptr;
    return send_command(rt, a[0], a[1], a[2], a[3]);
}

}  // namespace kestrun
