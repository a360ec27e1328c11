// The poster's half of an awaited command, and its answer turned into the value or the
// error a blocking caller would have had.
#include "posted_commands.hpp"

#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "name_equality.hpp"
#include "pyutil/native_function.hpp"
#include "tree_record.hpp"

namespace kestrun::engine {
namespace {

// The public operation that sends `command_type`, which log lines are attributed to, as
// they are for a blocking caller; a type of no operation is _post_command's own.
PyObject* operation_of(RuntimeData& rt, PyObject* command_type) {
    const Names& n = rt.names;
    PyObject* known = known_command(n, command_type);
    if (!known) return n.m_post_command.get();
    if (known == n.cmd_get_status.get()) return n.m_get_tree_status.get();
    if (known == n.cmd_reset.get()) return n.m_reset_tree.get();
    return known;
}

PyObject* post_command(RuntimeData& rt, PyObject* self, PyObject* tree_id, PyObject* command_type, PyObject* params,
                       PyObject* done, PyObject* from_worker) {
    const pyutil::OperationScope scope(operation_of(rt, command_type));
    pyutil::Ref trees;
    TreeRecord rec;
    if (!find_tree(rt, self, tree_id, trees, rec)) return nullptr;
    TreeState& st = *rec.state;
    // A task of this very tree (from_worker: the worker whose action it is) awaiting it
    // would wait for the tick that waits for the task, as a functor would.
    const unsigned long asker = from_worker == Py_None ? 0 : PyLong_AsUnsignedLong(from_worker);
    if (asker == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    if (on_own_worker(st) || (asker != 0 && asker == st.worker_ident.load()))
        return refuse_own_worker(rt, tree_id, command_type);
    pyutil::Ref why;
    if (!worker_within_reach(st, tree_id, why))
        return why ? fail(rt, PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why.get()}) : nullptr;
    if (st.stopping || st.stops_pending > 0) return fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id});
    if (st.worker_ended) {
        why = st.end_message ? st.end_message : compose(Msg::worker_ended, {tree_id});
        return why ? fail(rt, PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why.get()}) : nullptr;
    }
    pyutil::Ref command = make_command(rt, command_type, params);  // the record a blocking caller sends
    if (!command) return nullptr;
    // The GIL orders this with the worker: it looks for posted commands, with the GIL
    // held, after it says it is idle and before it lets the GIL go to sleep.
    st.posted.push_back(PostedCommand{command, pyutil::Ref::borrow(done)});
    if (st.worker_idle) {
        // Held only by a worker on its way to sleep or a caller between two steps: short
        // (the GIL let go while it waits).
        blocking::ConditionLock lock(st);
        // The worker is awake from here on and looks at the posted ones before it sleeps
        // again. Posts after this one must not reach for the lock: the notify may have
        // handed it to the worker, which keeps it for the whole of the command it serves,
        // and that command may wait on the poster's own event loop.
        st.worker_idle = false;
        blocking::notify(st, PY_SSIZE_T_MAX);
    }
    Py_RETURN_NONE;
}

}  // namespace

void call_done(PyObject* done, PyObject* kind, PyObject* value, PyObject* cause) {
    pyutil::Ref answer = pyutil::Ref::steal(PyTuple_Pack(3, kind, value ? value : Py_None, cause ? cause : Py_None));
    pyutil::Ref returned = answer ? pyutil::Ref::steal(PyObject_CallOneArg(done, answer.get())) : pyutil::Ref();
    if (!returned) PyErr_WriteUnraisable(done);
}

void answer_leftovers(TreeState& st) {
    if (st.posted.empty()) return;
    RuntimeData& rt = *st.rt;
    std::deque<PostedCommand> left;
    left.swap(st.posted);
    for (const PostedCommand& job : left) {
        if (st.stopping) {
            call_done(job.done.get(), rt.names.not_held.get(), nullptr, nullptr);
            continue;
        }
        pyutil::Ref why = st.end_message ? st.end_message : compose(Msg::worker_ended, {st.tree_id.get()});
        if (!why) PyErr_Clear();
        call_done(job.done.get(), rt.names.gone.get(), why.get(), nullptr);
    }
}

PyObject* m_post_command(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "command_type", Kind::str) ||
        !check_arg(a[3], "params", Kind::dict, true))
        return nullptr;
    return post_command(rt, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// (tree_id, command_type, answer) -> the value, or the error a blocking caller of the
// same operation gets, logged as that operation logs it.
PyObject* m_posted_answer(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str) || !check_arg(a[2], "command_type", Kind::str)) return nullptr;
    PyObject* tree_id = a[1];
    PyObject* command_type = a[2];
    const pyutil::OperationScope scope(operation_of(rt, command_type));
    pyutil::Ref parts = unpack_exactly(a[3], 3);
    if (!parts) return nullptr;
    PyObject* kind = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* value = PyTuple_GET_ITEM(parts.get(), 1);
    PyObject* cause = PyTuple_GET_ITEM(parts.get(), 2);
    if (kind == rt.names.value.get()) return Py_NewRef(value);
    if (kind == rt.names.not_held.get()) return fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id});
    PendingFailure failure;
    failure.set(PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, value},
                kind == rt.names.error.get() && cause != Py_None ? cause : nullptr);
    return failure.report(rt);
}

}  // namespace kestrun::engine
