// What the engine needs of the behaviour-tree core, reached through Python by name (the
// core is another module, kestrun._core): the per-tree engine's operations, the success
// status, and the error an interrupted tick loop ends with.
#pragma once
#include "pyutil/python_call.hpp"

namespace kestrun::engine {

// The core's names the engine calls, interned once.
struct CoreNames {
    pyutil::Ref register_action_behavior, create_tree_from_text, tick_once, tick_until_failure, tick_until_success,
        tick_n_times, get_tree_status, get_blackboard_data, set_blackboard_data, get_all_blackboard_data, reset_tree,
        interrupt, clear_interrupt, SUCCESS, watch_as, release_breakpoints;

    bool init() {
        using pyutil::intern;
        return intern(register_action_behavior, "register_action_behavior") &&
               intern(create_tree_from_text, "create_tree_from_text") && intern(tick_once, "tick_once") &&
               intern(tick_until_failure, "tick_until_failure") && intern(tick_until_success, "tick_until_success") &&
               intern(tick_n_times, "tick_n_times") && intern(get_tree_status, "get_tree_status") &&
               intern(get_blackboard_data, "get_blackboard_data") &&
               intern(set_blackboard_data, "set_blackboard_data") &&
               intern(get_all_blackboard_data, "get_all_blackboard_data") && intern(reset_tree, "reset_tree") &&
               intern(interrupt, "interrupt") && intern(clear_interrupt, "clear_interrupt") &&
               intern(SUCCESS, "SUCCESS") && intern(watch_as, "_watch_as") &&
               intern(release_breakpoints, "_release_breakpoints");
    }
};

// The engine's view of a tree's own core engine (the Python object
// kestrun.engine.sequential_engine.SequentialEngine, borrowed), its methods called by
// name through Python. Each call returns a new reference, or null with the engine's
// error set.
class CoreEngineByName {
public:
    CoreEngineByName(PyObject* engine, const CoreNames& names) : engine_(engine), n_(names) {}

    pyutil::Ref register_action_behavior(PyObject* action_id, PyObject* tick_functor, PyObject* ports_list) const {
        return pyutil::call_method(engine_, n_.register_action_behavior.get(), action_id, tick_functor, ports_list);
    }
    // Keeps a registration the engine refused (`error`, its exception) for the trees that
    // use the id. Looked up by name when called: a refusal is rare.
    pyutil::Ref register_refused_action(PyObject* action_id, PyObject* error) const {
        return pyutil::Ref::steal(PyObject_CallMethod(engine_, "register_refused_action", "OO", action_id, error));
    }
    pyutil::Ref create_tree_from_text(PyObject* xml_text) const {
        return pyutil::call_method(engine_, n_.create_tree_from_text.get(), xml_text);
    }
    pyutil::Ref tick_once() const { return pyutil::call_method(engine_, n_.tick_once.get()); }
    pyutil::Ref tick_until_failure() const { return pyutil::call_method(engine_, n_.tick_until_failure.get()); }
    pyutil::Ref tick_until_success() const { return pyutil::call_method(engine_, n_.tick_until_success.get()); }
    pyutil::Ref tick_n_times(PyObject* n) const { return pyutil::call_method(engine_, n_.tick_n_times.get(), n); }
    pyutil::Ref get_tree_status() const { return pyutil::call_method(engine_, n_.get_tree_status.get()); }
    pyutil::Ref get_blackboard_data(PyObject* key) const {
        return pyutil::call_method(engine_, n_.get_blackboard_data.get(), key);
    }
    pyutil::Ref set_blackboard_data(PyObject* key, PyObject* value) const {
        return pyutil::call_method(engine_, n_.set_blackboard_data.get(), key, value);
    }
    pyutil::Ref get_all_blackboard_data() const {
        return pyutil::call_method(engine_, n_.get_all_blackboard_data.get());
    }
    pyutil::Ref reset_tree() const { return pyutil::call_method(engine_, n_.reset_tree.get()); }
    // Thread-safe: the loop running on the engine's own thread ends after the tick in
    // progress (with TreeInterrupted), and so does every loop until clear_interrupt().
    pyutil::Ref interrupt() const { return pyutil::call_method(engine_, n_.interrupt.get()); }
    pyutil::Ref clear_interrupt() const { return pyutil::call_method(engine_, n_.clear_interrupt.get()); }
    // Thread-safe: a node of the tree paused at a breakpoint goes on, and none pauses
    // again. An engine without the method is left as it is. False with the engine's
    // error set when the call fails.
    bool release_breakpoints() const { return optional_call(n_.release_breakpoints.get()); }
    // Tells the engine whose tree it holds, for observers (owner held weakly there).
    // An engine without the method is left as it is: true, no error set. False with
    // the engine's error set when the call fails.
    bool watch_as(PyObject* owner, PyObject* tree_id) const {
        return optional_call(n_.watch_as.get(), owner, tree_id);
    }

private:
    // engine.name(*args) where the engine has that method; true without it.
    template <class... Args>
    bool optional_call(PyObject* name, Args... args) const {
        pyutil::Ref method = pyutil::Ref::steal(PyObject_GetAttr(engine_, name));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            return true;
        }
        return static_cast<bool>(pyutil::Ref::steal(PyObject_CallFunctionObjArgs(method.get(), args..., nullptr)));
    }

    PyObject* engine_;
    const CoreNames& n_;
};

// Whether `error` is the core's TreeInterrupted (kestrun.core.TreeInterrupted); false,
// with no error set, for a core that has none.
inline bool is_tree_interrupted(PyObject* error) {
    pyutil::SavedError outer;
    pyutil::Ref core = pyutil::Ref::steal(PyImport_ImportModule("kestrun.core"));
    pyutil::Ref type = core ? pyutil::Ref::steal(PyObject_GetAttrString(core.get(), "TreeInterrupted")) : pyutil::Ref();
    const int is = type && PyType_Check(type.get()) ? PyObject_IsInstance(error, type.get()) : 0;
    return is > 0;
}

// What a registered action class's `tick` is registered as: `tick` itself, or, when the
// class has a `halt` (other than None), kestrun._core.ClassAction(tick, halt), which the
// core ticks as `tick` and halts with `halt`. Null with an error set on failure.
inline pyutil::Ref class_functor(PyObject* action_class, PyObject* tick) {
    pyutil::Ref halt = pyutil::Ref::steal(PyObject_GetAttrString(action_class, "halt"));
    if (!halt) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
        return pyutil::Ref::borrow(tick);
    }
    if (halt.get() == Py_None) return pyutil::Ref::borrow(tick);
    pyutil::Ref core = pyutil::Ref::steal(PyImport_ImportModule("kestrun._core"));
    pyutil::Ref wrapper = core ? pyutil::Ref::steal(PyObject_GetAttrString(core.get(), "ClassAction")) : pyutil::Ref();
    return wrapper ? pyutil::Ref::steal(PyObject_CallFunctionObjArgs(wrapper.get(), tick, halt.get(), nullptr))
                   : pyutil::Ref();
}

// NodeStatus.SUCCESS of the given status type.
inline pyutil::Ref success_status(PyObject* node_status, const CoreNames& names) {
    return pyutil::Ref::steal(PyObject_GetAttr(node_status, names.SUCCESS.get()));
}

}  // namespace kestrun::engine
