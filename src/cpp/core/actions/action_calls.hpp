#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace kestrun::core {

namespace py = pybind11;

// What stands around every call of one tree's Python actions while it is set: a tracer
// that makes each action's span the current one while the action runs. The action node
// calls wrapper(uid, functor, node) in place of functor(node), with the GIL held, and
// takes what it returns as the call's result. Set and read with the GIL held only
// (TreeObservation::set_action_calls); the tick sees it by one bit of the word it loads.
class ActionCallWrapper {
public:
    explicit ActionCallWrapper(py::object wrapper) : wrapper_(wrapper.release().ptr()) {}
    // Lets the wrapper go only where the GIL is held and the interpreter still runs; an
    // observation freed elsewhere leaves it (one object) rather than touch Python there.
    ~ActionCallWrapper();
    ActionCallWrapper(const ActionCallWrapper&) = delete;
    ActionCallWrapper& operator=(const ActionCallWrapper&) = delete;

    // The GIL held: a new reference, or null with the wrapper's exception set.
    PyObject* call(std::uint32_t uid, PyObject* functor, PyObject* node) const;

private:
    PyObject* wrapper_;  // owned
};

}  // namespace kestrun::core
