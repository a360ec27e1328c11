#include "action_class.hpp"

namespace kestrun::demo::agent_nodes {
namespace {

pyutil::Ref make_ports(std::initializer_list<PortSpec> ports) {
    pyutil::Ref list = pyutil::Ref::steal(PyList_New(0));
    if (!list) return {};
    for (const PortSpec& p : ports) {
        // Key order matters to whoever prints them: name, type, direction, description.
        pyutil::Ref descriptor = pyutil::Ref::steal(Py_BuildValue("{s:s,s:s,s:s,s:s}", "name", p.name, "type", p.type,
                                                                  "direction", p.direction, "description", ""));
        if (!descriptor || PyList_Append(list.get(), descriptor.get()) < 0) return {};
    }
    return list;
}

}  // namespace

pyutil::Ref define_action_class(engine::RuntimeData& rt, const char* name, const char* doc,
                                std::initializer_list<PortSpec> ports, const pyutil::FunctionSpec& tick) {
    pyutil::Ref base = engine::global(rt, rt.names.SimpleActionNode.get());
    if (!base) return {};
    pyutil::Ref bases = pyutil::Ref::steal(PyTuple_Pack(1, base.get()));
    pyutil::Ref class_name = pyutil::Ref::steal(PyUnicode_FromString(name));
    if (!bases || !class_name) return {};
    PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));

    pyutil::Ref ns;
    if (PyObject_HasAttrString(metaclass, "__prepare__")) {
        ns = pyutil::Ref::steal(PyObject_CallMethod(metaclass, "__prepare__", "OO", class_name.get(), bases.get()));
    } else {
        ns = pyutil::Ref::steal(PyDict_New());
    }
    if (!ns) return {};
    pyutil::Ref module_name = pyutil::Ref::borrow(PyDict_GetItemString(rt.globals.get(), "__name__"));
    if (!module_name) {
        PyErr_SetString(PyExc_RuntimeError, "the module has no __name__");
        return {};
    }
    pyutil::Ref qualname = pyutil::Ref::steal(PyUnicode_FromString(name));
    if (!qualname || PyMapping_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyMapping_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0)
        return {};
    if (doc) {
        pyutil::Ref doc_text = pyutil::Ref::steal(PyUnicode_FromString(doc));
        if (!doc_text || PyMapping_SetItemString(ns.get(), "__doc__", doc_text.get()) < 0) return {};
    }
    pyutil::Ref port_list = make_ports(ports);
    if (!port_list || PyMapping_SetItemString(ns.get(), "ports", port_list.get()) < 0) return {};
    pyutil::Ref tick_function = engine::new_engine_function(rt, tick, name, module_name.get());
    pyutil::Ref static_tick =
        tick_function ? pyutil::Ref::steal(PyStaticMethod_New(tick_function.get())) : pyutil::Ref();
    if (!static_tick || PyMapping_SetItemString(ns.get(), "tick", static_tick.get()) < 0) return {};
    return pyutil::Ref::steal(
        PyObject_CallFunctionObjArgs(metaclass, class_name.get(), bases.get(), ns.get(), nullptr));
}

}  // namespace kestrun::demo::agent_nodes
