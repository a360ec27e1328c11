#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::core {

namespace py = pybind11;

// Binds _wrap_action_calls(observer, wrapper), which sets (or, given None, removes) what
// stands around every call of the observed tree's Python actions (actions/action_calls.hpp).
void bind_wrapped_action_calls(py::module_& module);

}  // namespace kestrun::core
