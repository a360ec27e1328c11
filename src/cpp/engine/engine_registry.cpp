// Engine state and the action registry.
#include "engine_methods.hpp"
#include "engine_ops.hpp"
#include "messages.hpp"
#include "tree_worker.hpp"

namespace kestrun::engine {

PyObject* m_init(RuntimeData& rt, PyObject* const* a) {
    PyObject* self = a[0];
    const Names& n = rt.names;
    pyutil::Ref factory_class = global(rt, n.BehaviorTreeFactory.get());
    pyutil::Ref factory = factory_class ? pyutil::Ref::steal(PyObject_CallNoArgs(factory_class.get())) : pyutil::Ref();
    if (!factory || PyObject_SetAttr(self, n.factory.get(), factory.get()) < 0) return nullptr;
    pyutil::Ref trees = pyutil::Ref::steal(PyDict_New());
    if (!trees || PyObject_SetAttr(self, n.trees.get(), trees.get()) < 0) return nullptr;
    pyutil::Ref registrations = pyutil::Ref::steal(PyList_New(0));
    if (!registrations || PyObject_SetAttr(self, n.action_registrations.get(), registrations.get()) < 0) return nullptr;
    pyutil::Ref rules = pyutil::Ref::steal(PyList_New(0));
    if (!rules || PyObject_SetAttr(self, n.substitution_rules.get(), rules.get()) < 0) return nullptr;
    if (PyObject_SetAttr(self, n.clock.get(), a[1]) < 0) return nullptr;
    if (a[1] != Py_None) {
        // A clock the core does not take fails here, not in every tree created later.
        pyutil::Ref engine_class = global(rt, n.SequentialEngine.get());
        if (!engine_class || !new_core_engine(rt, engine_class.get(), self)) return nullptr;
    }
    if (!log_line(rt, Msg::engine_made)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* register_behavior(RuntimeData& rt, PyObject* self, PyObject* action_id, PyObject* tick_functor,
                            PyObject* ports_list) {
    if (!check_arg(action_id, "action_id", Kind::str) || !check_arg(ports_list, "ports_list", Kind::list))
        return nullptr;
    if (!log_line(rt, Msg::action_registered, {action_id})) return nullptr;
    pyutil::Ref registrations = pyutil::Ref::steal(PyObject_GetAttr(self, rt.names.action_registrations.get()));
    pyutil::Ref entry =
        registrations ? pyutil::Ref::steal(PyTuple_Pack(3, action_id, tick_functor, ports_list)) : pyutil::Ref();
    if (!entry) return nullptr;
    if (PyList_CheckExact(registrations.get())) {
        if (PyList_Append(registrations.get(), entry.get()) < 0) return nullptr;
    } else if (!pyutil::call_method(registrations.get(), rt.names.append.get(), entry.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* m_register_action_behavior(RuntimeData& rt, PyObject* const* a) {
    return register_behavior(rt, a[0], a[1], a[2], a[3]);
}

PyObject* m_register_action_class(RuntimeData& rt, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* action_class = a[1];
    PyObject* action_id = a[2];
    if (!check_arg(action_id, "action_id", Kind::str, true)) return nullptr;
    const Names& n = rt.names;
    pyutil::Ref base = global(rt, n.SimpleActionNode.get());
    if (!base) return nullptr;
    const int derived = PyObject_IsSubclass(action_class, base.get());
    if (derived < 0) return nullptr;
    if (!derived) {
        pyutil::Ref name = pyutil::Ref::steal(PyObject_GetAttr(action_class, n.dunder_name.get()));
        return name ? fail(rt, PyExc_TypeError, Msg::not_an_action_class, {name.get()}) : nullptr;
    }
    pyutil::Ref id = pyutil::Ref::borrow(action_id);
    if (id.get() == Py_None) {
        id = pyutil::Ref::steal(PyObject_GetAttr(action_class, n.dunder_name.get()));
        if (!id) return nullptr;
    }
    pyutil::Ref tick = pyutil::Ref::steal(PyObject_GetAttr(action_class, n.tick.get()));
    if (!tick) return nullptr;
    // A class's halt reaches the core as a functor's halt attribute does.
    tick = class_functor(action_class, tick.get());
    if (!tick) return nullptr;
    pyutil::Ref ports = pyutil::Ref::steal(PyObject_GetAttr(action_class, n.ports.get()));
    if (!ports) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        ports = pyutil::Ref::steal(PyList_New(0));  // a new list for every registration
        if (!ports) return nullptr;
    }
    return pyutil::call_method(self, rt.names.m_register_action_behavior.get(), id.get(), tick.get(), ports.get())
        .release();
}

}  // namespace kestrun::engine
