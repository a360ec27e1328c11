#include "observe/wrapped_action_calls.hpp"

#include <memory>
#include <stdexcept>

#include "actions/action_calls.hpp"
#include "observe/tree_observer.hpp"

namespace kestrun::core {

void bind_wrapped_action_calls(py::module_& module) {
    module.def(
        "_wrap_action_calls",
        [](const TreeObserver& observer, py::object wrapper) {
            // The GIL held (a pybind11 call): action calls read the wrapper under it too.
            TreeObservation& observation = *observer.observation();
            if (wrapper.is_none()) {
                // Also once the tree has gone: the observation outlives it, and would keep the
                // wrapper (and whatever it refers to) for as long as an observer is kept.
                observation.set_action_calls(nullptr);
                return;
            }
            if (!observation.alive()) {
                throw std::runtime_error("tree '" + observation.tree_id() + "' has stopped");
            }
            if (!PyCallable_Check(wrapper.ptr())) {
                throw py::type_error("the action call wrapper must be callable as wrapper(uid, functor, node)");
            }
            observation.set_action_calls(std::make_shared<ActionCallWrapper>(std::move(wrapper)));
        },
        py::arg("observer"), py::arg("wrapper"),
        "Calls wrapper(uid, functor, node) in place of each functor(node) of the tree's Python actions "
        "(their ticks and halts), taking what it returns as the call's result; None removes it.");
}

}  // namespace kestrun::core
