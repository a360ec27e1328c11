// How a tree comes into being on the caller's side: its id, its record, its worker
// thread; from a text or from a file.
#include <new>

#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "tree_record.hpp"
#include "tree_worker.hpp"

namespace kestrun::engine {
namespace {

// A new record {"cond", "command", "result", "thread"}: a new condition, two empty
// slots, no thread yet.
pyutil::Ref make_record(RuntimeData& rt, PyObject* tree_id) {
    std::unique_ptr<TreeState> state(new (std::nothrow) TreeState(rt, tree_id));
    if (!state) {
        PyErr_NoMemory();
        return {};
    }
    pyutil::Ref cond = pyutil::Ref::steal(blocking::new_condition(rt.condition_type.get(), std::move(state)));
    pyutil::Ref command = pyutil::Ref::steal(PyList_New(1));
    pyutil::Ref result = pyutil::Ref::steal(PyList_New(1));
    pyutil::Ref record = pyutil::Ref::steal(PyDict_New());
    if (!cond || !command || !result || !record) return {};
    PyList_SET_ITEM(command.get(), 0, Py_NewRef(Py_None));
    PyList_SET_ITEM(result.get(), 0, Py_NewRef(Py_None));
    TreeState& st = tree_state(cond.get());
    st.made_command = command;
    st.made_result = result;
    const Names& n = rt.names;
    if (PyDict_SetItem(record.get(), n.cond.get(), cond.get()) < 0 ||
        PyDict_SetItem(record.get(), n.command.get(), command.get()) < 0 ||
        PyDict_SetItem(record.get(), n.result.get(), result.get()) < 0 ||
        PyDict_SetItem(record.get(), n.thread.get(), Py_None) < 0)
        return {};
    return record;
}

}  // namespace

PyObject* create_tree(RuntimeData& rt, PyObject* self, PyObject* xml_text, PyObject* tree_id_arg) {
    pyutil::Ref trees = trees_of(rt, self);
    if (!trees) return nullptr;
    pyutil::Ref tree_id = pyutil::Ref::borrow(tree_id_arg);
    if (tree_id.get() == Py_None) {
        const Py_ssize_t held = PyObject_Size(trees.get());
        if (held < 0) return nullptr;
        tree_id = pyutil::Ref::steal(PyUnicode_FromFormat("tree_%zd", held));
        if (!tree_id) return nullptr;
    }
    const int held = PySequence_Contains(trees.get(), tree_id.get());
    if (held < 0) return nullptr;
    if (held) return fail(rt, PyExc_ValueError, Msg::tree_held, {tree_id.get()});

    pyutil::Ref record = make_record(rt, tree_id.get());
    if (!record) return nullptr;
    const Names& n = rt.names;
    pyutil::Ref cond = pyutil::Ref::borrow(PyDict_GetItemWithError(record.get(), n.cond.get()));
    if (!cond) return nullptr;
    TreeState& st = tree_state(cond.get());
    // Held until the worker has been started (or the tree undone): a stop or a command
    // that finds the record meanwhile waits here instead of seeing it half made.
    SendGate being_created(st);
    if (PyDict_CheckExact(trees.get())) {
        // Enter and test in one step: another thread may have entered the id meanwhile.
        PyObject* entered = PyDict_SetDefault(trees.get(), tree_id.get(), record.get());
        if (!entered) return nullptr;
        if (entered != record.get()) {
            being_created.release();  // nobody else can see this record, but no line is logged behind a gate
            return fail(rt, PyExc_ValueError, Msg::tree_held, {tree_id.get()});
        }
    } else if (PyObject_SetItem(trees.get(), tree_id.get(), record.get()) < 0) {
        return nullptr;
    }

    auto undo = [&]() -> PyObject* {
        remove_record(trees.get(), tree_id.get(), record.get());
        // Whoever found the record meanwhile learns that it is gone, and a worker that
        // did begin (start() can fail after that) ends at its next look.
        pyutil::SavedError error;
        blocking::ConditionLock lock(st);
        st.stopping = st.stop_claimed = st.worker_ended = true;
        st.stop_requested.store(true);
        blocking::notify(st, PY_SSIZE_T_MAX);
        return nullptr;
    };
    pyutil::Ref registrations = pyutil::Ref::steal(PyObject_GetAttr(self, n.action_registrations.get()));
    if (!registrations) return undo();
    pyutil::Ref entry = new_worker_entry(rt, rt.owner, self, trees.get(), registrations.get(), cond.get());
    if (!entry) return undo();
    pyutil::Ref threading = global(rt, n.threading.get());
    pyutil::Ref thread_class =
        threading ? pyutil::Ref::steal(PyObject_GetAttr(threading.get(), n.Thread.get())) : pyutil::Ref();
    pyutil::Ref thread_args =
        thread_class ? pyutil::Ref::steal(PyTuple_Pack(2, tree_id.get(), xml_text)) : pyutil::Ref();
    if (!thread_args) return undo();
    PyObject* argv[] = {nullptr, entry.get(), thread_args.get(), Py_False};
    pyutil::Ref thread = pyutil::Ref::steal(
        PyObject_Vectorcall(thread_class.get(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_thread.get()));
    if (!thread || PyObject_SetItem(record.get(), n.thread.get(), thread.get()) < 0) return undo();
    if (!pyutil::call_method(thread.get(), n.start.get())) return undo();
    being_created.release();  // before the log line: a sink may well ask about the new tree
    if (!log_line(rt, Msg::tree_created, {tree_id.get()})) return nullptr;
    return tree_id.release();
}

PyObject* m_create_tree_from_text(RuntimeData& rt, PyObject* const* a) {
    if (!check_arg(a[1], "xml_text", Kind::str) || !check_arg(a[2], "tree_id", Kind::str, true)) return nullptr;
    return create_tree(rt, a[0], a[1], a[2]);
}

PyObject* m_create_tree_from_file(RuntimeData& rt, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* file_path = a[1];
    PyObject* tree_id = a[2];
    if (!check_arg(file_path, "file_path", Kind::str) || !check_arg(tree_id, "tree_id", Kind::str, true))
        return nullptr;
    pyutil::Ref io = pyutil::Ref::steal(PyImport_ImportModule("io"));
    pyutil::Ref open = io ? pyutil::Ref::steal(PyObject_GetAttr(io.get(), rt.names.open.get())) : pyutil::Ref();
    if (!open) return nullptr;
    PyObject* argv[] = {nullptr, file_path, rt.names.utf_8.get()};
    pyutil::Ref file = pyutil::Ref::steal(
        PyObject_Vectorcall(open.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, rt.names.kw_open.get()));
    if (!file) return nullptr;
    pyutil::Ref xml_text = pyutil::call_method(file.get(), rt.names.read.get());
    // Closed on every path; a read error wins over a close error.
    if (!xml_text) {
        pyutil::SavedError read_error;
        pyutil::call_method(file.get(), rt.names.close.get());
        return nullptr;
    }
    if (!pyutil::call_method(file.get(), rt.names.close.get())) return nullptr;
    return pyutil::call_method(self, rt.names.m_create_tree_from_text.get(), xml_text.get(), tree_id).release();
}

}  // namespace kestrun::engine
