// The set of trees: existence, listing, stopping one or all, and what teardown does.
#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "fast_paths.hpp"
#include "messages.hpp"
#include "tree_record.hpp"
#include "event_loop_waits.hpp"
#include "wait_cycles.hpp"

namespace kestrun::engine {

PyObject* check_tree_exists(RuntimeData& rt, PyObject* self, PyObject* tree_id) {
    pyutil::Ref trees = trees_of(rt, self);
    if (!trees) return nullptr;
    const int held = PySequence_Contains(trees.get(), tree_id);
    if (held < 0) return nullptr;
    if (!held) return fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id});
    Py_RETURN_NONE;
}

namespace {

enum class Claim { claimed, taken, error };

// Claims the stop of a tree: only one stopper gets it (`taken` for the others), and
// from here on no command is accepted for the tree.
Claim claim_stop(TreeState& st) {
    blocking::ConditionLock lock(st, blocking::Blocking::interruptible);
    if (!lock.held()) return Claim::error;
    if (st.stop_claimed) return Claim::taken;
    st.stop_claimed = true;
    st.stopping = true;
    return Claim::claimed;
}

// A stop that failed after its claim lets a later stop try again; one that failed
// before its marker went in also lets commands in again. False, for `return`.
bool give_back_claim(RuntimeData& rt, TreeState& st, bool before_marker = false) {
    pyutil::SavedError error;
    if (before_marker) {
        --st.stops_pending;
        withdraw_interrupt(rt, st);
    }
    blocking::ConditionLock lock(st);
    st.stop_claimed = false;
    if (before_marker) st.stopping = false;
    return false;
}

// A tree whose worker can't answer (see worker_within_reach) is let go without
// waiting for anyone, and without its locks: whoever held them will not let go.
PyObject* release_without_waiting(RuntimeData& rt, PyObject* trees, PyObject* tree_id, TreeRecord& rec) {
    TreeState& st = *rec.state;
    if (st.stop_claimed) return fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id});
    st.stop_claimed = st.stopping = true;
    st.stop_requested.store(true);
    remove_record(trees, tree_id, rec.record.get());
    if (!log_line(rt, Msg::tree_stopped, {tree_id})) return nullptr;
    Py_RETURN_NONE;
}

// Behind the gate: a command already sent is answered before the marker goes in, and
// the marker can't be overwritten by one sent later. Takes the record's thread on the
// way; `failure` when the tree's creation was undone meanwhile. False with an error
// set (the claim given back).
bool place_marker(RuntimeData& rt, PyObject* trees, PyObject* tree_id, TreeRecord& rec, pyutil::Ref& thread,
                  PendingFailure& failure) {
    TreeState& st = *rec.state;
    SendGate one_at_a_time(st, blocking::Blocking::interruptible);
    if (!one_at_a_time.held()) return give_back_claim(rt, st, true);
    // Behind the gate the record is complete: read its thread now, and make sure its
    // creation was not undone while we waited.
    pyutil::Ref current = pyutil::Ref::steal(PyObject_GetItem(trees, tree_id));
    if (!current) PyErr_Clear();
    if (current.get() != rec.record.get()) {
        failure.set(PyExc_ValueError, Msg::tree_not_held, {tree_id});
        return true;
    }
    thread = pyutil::Ref::steal(PyObject_GetItem(rec.record.get(), rt.names.thread.get()));
    if (!thread) return give_back_claim(rt, st, true);
    // Free unless an interrupted caller's command is still being served.
    blocking::ConditionLock lock(st, blocking::Blocking::interruptible);
    if (!lock.held()) return give_back_claim(rt, st, true);
    if (!slot_set(rec.command.get(), Py_False)) return give_back_claim(rt, st);
    blocking::notify(st, 1);
    return true;
}

}  // namespace

bool find_tree(RuntimeData& rt, PyObject* self, PyObject* tree_id, pyutil::Ref& trees, TreeRecord& rec) {
    // The engine's own existence check is done in place, together with the look-up.
    if (is_own(rt, self, OwnMethod::check_tree_exists)) return find_own_tree(rt, self, tree_id, trees, rec);
    pyutil::Ref exists = pyutil::call_method(self, rt.names.m_check_tree_exists.get(), tree_id);
    if (!exists) return false;
    trees = trees_of(rt, self);
    return trees && lookup_record(rt, trees.get(), tree_id, rec);
}

bool on_own_worker(const TreeState& st) { return st.worker_ident.load() == PyThread_get_thread_ident(); }

PyObject* refuse_own_worker(RuntimeData& rt, PyObject* tree_id, PyObject* command_type) {
    // Waiting for an answer here would be waiting for ourselves.
    pyutil::Ref why = compose(Msg::own_worker);
    return why ? fail(rt, PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, why.get()}) : nullptr;
}

PyObject* stop_tree(RuntimeData& rt, PyObject* self, PyObject* tree_id) {
    pyutil::Ref trees;
    TreeRecord rec;
    if (!find_tree(rt, self, tree_id, trees, rec)) return nullptr;
    TreeState& st = *rec.state;
    PyObject* const command_type = rt.names.stop.get();
    if (on_own_worker(st)) return refuse_own_worker(rt, tree_id, command_type);
    if (on_event_loop(rt)) {
        const int waits = waits_on_event_loop(rt, st, command_type);
        if (waits != 0) return waits > 0 ? refuse_on_event_loop(rt, tree_id, command_type) : nullptr;
    }
    pyutil::Ref why;
    if (!worker_within_reach(st, tree_id, why))
        return why ? release_without_waiting(rt, trees.get(), tree_id, rec) : nullptr;
    // A stop sent from a worker waits for another tree, as a command does.
    const WaitingOn waiting(rt, st);
    if (!waiting.entered())
        return waiting.cycle()
                   ? fail(rt, PyExc_RuntimeError, Msg::command_failed, {tree_id, command_type, waiting.cycle()})
                   : nullptr;
    // Counted first, then the loop being served is asked to end: a worker that takes up
    // a loop after this sees the count and ends it itself (the GIL orders the two).
    ++st.stops_pending;
    pyutil::Ref served = slot_get(rec.command.get());
    const bool interrupted = served && interrupt_loop(rt, st, served.get());
    const Claim claim = served ? claim_stop(st) : Claim::error;
    if (claim != Claim::claimed) {
        --st.stops_pending;
        if (interrupted) withdraw_interrupt(rt, st);
        return claim == Claim::taken ? fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id}) : nullptr;
    }
    pyutil::Ref thread;
    PendingFailure failure;
    if (!place_marker(rt, trees.get(), tree_id, rec, thread, failure)) return nullptr;
    if (failure) return failure.report(rt);
    if (thread.get() != Py_None && !pyutil::call_method(thread.get(), rt.names.join.get())) {
        give_back_claim(rt, st);
        return nullptr;
    }
    remove_record(trees.get(), tree_id, rec.record.get());
    if (!log_line(rt, Msg::tree_stopped, {tree_id})) return nullptr;
    Py_RETURN_NONE;
}

PyObject* m_check_tree_exists(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return check_tree_exists(rt, a[0], a[1]);
}

PyObject* m_get_tree_ids(RuntimeData& rt, PyObject* const* a) {
    pyutil::Ref trees = trees_of(rt, a[0]);
    return trees ? PySequence_List(trees.get()) : nullptr;
}

PyObject* m_stop_tree(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "tree_id", Kind::str)) return nullptr;
    return stop_tree(rt, a[0], a[1]);
}

PyObject* m_stop_all_trees(RuntimeData& rt, PyObject* const* a) {
    pyutil::Ref trees = trees_of(rt, a[0]);
    pyutil::Ref ids = trees ? pyutil::Ref::steal(PySequence_List(trees.get())) : pyutil::Ref();
    if (!ids) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        PyObject* tree_id = PyList_GET_ITEM(ids.get(), i);
        if (!pyutil::call_method(a[0], rt.names.m_stop_tree.get(), tree_id)) return nullptr;
    }
    if (!log_line(rt, Msg::all_trees_stopped)) return nullptr;
    Py_RETURN_NONE;
}

// Teardown is stop_all_trees(), with two things it can't afford: a tree whose own
// worker is running this teardown is told to end after its current command (it can't
// join itself), and when a stop fails the remaining trees are still stopped, each
// failure reported as an ignored error.
PyObject* m_teardown(RuntimeData& rt, PyObject* const* a) {
    PyObject* self = a[0];
    pyutil::Ref trees = trees_of(rt, self);
    if (!trees) {
        // An engine whose construction failed holds no trees.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    pyutil::Ref ids = pyutil::Ref::steal(PySequence_List(trees.get()));
    if (!ids) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        PyObject* tree_id = PyList_GET_ITEM(ids.get(), i);
        TreeRecord rec;
        if (!read_record(rt, trees.get(), tree_id, rec)) {
            PyErr_Clear();
            continue;
        }
        if (!on_own_worker(*rec.state)) continue;
        {
            blocking::ConditionLock lock(*rec.state);
            rec.state->stop_claimed = true;
            rec.state->stopping = true;
            rec.state->stop_requested.store(true);
        }
        remove_record(trees.get(), tree_id, rec.record.get());
    }
    if (pyutil::call_method(self, rt.names.m_stop_all_trees.get())) Py_RETURN_NONE;
    // Reported as Python reports an error of __del__, naming the method.
    pyutil::Ref del;
    {
        pyutil::SavedError error;
        del = pyutil::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__del__"));
    }
    PyObject* where = del ? del.get() : self;
    PyErr_WriteUnraisable(where);
    ids = pyutil::Ref::steal(PySequence_List(trees.get()));
    if (!ids) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        PyObject* tree_id = PyList_GET_ITEM(ids.get(), i);
        pyutil::Ref done =
            PyUnicode_CheckExact(tree_id) ? pyutil::Ref::steal(stop_tree(rt, self, tree_id)) : pyutil::Ref();
        if (!done && PyErr_Occurred()) PyErr_WriteUnraisable(where);
    }
    Py_RETURN_NONE;
}

}  // namespace kestrun::engine
