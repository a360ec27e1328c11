#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::core {

// Adds the module functions and classes that concern actions (called once, from the
// module's initialisation, before TreeNode and SequentialEngine are bound).
void bind_actions(pybind11::module_& m);

// The docstrings of the methods that concern actions on TreeNode and SequentialEngine.
constexpr const char* kGetInputDoc =
    "The port's value as the port's type (int, double/float, bool, string, object or a registered type): a "
    "literal converted when the tree loaded, a blackboard value converted now (a value of that type passes as "
    "it is, text is converted).";
constexpr const char* kRegisterRefusedActionDoc =
    "Keeps a registration that was refused elsewhere (error: its exception, or a str) for the trees that use "
    "action_id: they fail to load naming the action and the error; other trees load and run. Registering "
    "action_id again replaces it.";

}  // namespace kestrun::core
