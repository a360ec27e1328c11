#include "tree_record.hpp"

#include "messages.hpp"

namespace kestrun::engine {

pyutil::Ref trees_of(RuntimeData& rt, PyObject* self) {
    return pyutil::Ref::steal(PyObject_GetAttr(self, rt.names.trees.get()));
}

namespace {

bool take_apart(RuntimeData& rt, TreeRecord& out) {
    const Names& n = rt.names;
    PyObject* record = out.record.get();
    out.cond = pyutil::Ref::steal(PyObject_GetItem(record, n.cond.get()));
    if (!out.cond) return false;
    pyutil::Ref command = pyutil::Ref::steal(PyObject_GetItem(record, n.command.get()));
    if (!command) return false;
    pyutil::Ref result = pyutil::Ref::steal(PyObject_GetItem(record, n.result.get()));
    if (!result) return false;
    if (!blocking::is_condition(out.cond.get(), rt.condition_type.get())) {
        raise(PyExc_TypeError, Msg::foreign_condition);
        return false;
    }
    out.state = &tree_state(out.cond.get());
    out.command.take(command.get(), out.state->made_command.get());
    out.result.take(result.get(), out.state->made_result.get());
    return true;
}

}  // namespace

bool lookup_record(RuntimeData& rt, PyObject* trees, PyObject* tree_id, TreeRecord& out) {
    out.record = pyutil::Ref::steal(PyObject_GetItem(trees, tree_id));
    if (!out.record) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        PyErr_Clear();
        fail(rt, PyExc_ValueError, Msg::tree_not_held, {tree_id});
        return false;
    }
    return take_apart(rt, out);
}

bool read_record(RuntimeData& rt, PyObject* trees, PyObject* tree_id, TreeRecord& out) {
    out.record = pyutil::Ref::steal(PyObject_GetItem(trees, tree_id));
    return out.record && take_apart(rt, out);
}

void remove_record(PyObject* trees, PyObject* tree_id, PyObject* record) {
    pyutil::SavedError error;
    pyutil::Ref current = pyutil::Ref::steal(PyObject_GetItem(trees, tree_id));
    if (current.get() == record) PyObject_DelItem(trees, tree_id);
}

bool slot_set(PyObject* slot, PyObject* value) {
    if (PyList_CheckExact(slot) && PyList_GET_SIZE(slot) > 0) {
        // What list[0] = value does, without the generic item protocol.
        PyObject* old = PyList_GET_ITEM(slot, 0);
        // The new value is in place before the old one is released, because releasing it can run
        // Python code that reads this slot.
        PyList_SET_ITEM(slot, 0, Py_NewRef(value));
        Py_XDECREF(old);
        return true;
    }
    return PySequence_SetItem(slot, 0, value) == 0;
}

pyutil::Ref make_command(RuntimeData& rt, PyObject* command_type, PyObject* params) {
    pyutil::Ref record = pyutil::Ref::steal(PyDict_New());
    if (!record) return {};
    pyutil::Ref own_params;
    if (params && params != Py_None && PyDict_GET_SIZE(params) > 0) own_params = pyutil::Ref::borrow(params);
    else own_params = pyutil::Ref::steal(PyDict_New());
    if (!own_params || PyDict_SetItem(record.get(), rt.names.type.get(), command_type) < 0 ||
        PyDict_SetItem(record.get(), rt.names.params.get(), own_params.get()) < 0)
        return {};
    return record;
}

}  // namespace kestrun::engine
