#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "actions/port_descriptor.hpp"

namespace kestrun::core {

namespace py = pybind11;

// The types an action's port may declare: the built-in ones (int, double or float, bool,
// string, object) and those given to kestrun.core.register_port_type(name, from_text),
// which live in the module's namespace as the dict kestrun._core._port_types
// (name -> from_text). TreeNode.getInput returns a port's value as its type.

constexpr const char* kPortTypesAttribute = "_port_types";

// Gives `port` the type called `type`: a built-in one, or a registered one with its
// converter (looked up now, so registering it again later changes only later actions).
// ValueError for a name that is neither. The GIL held.
void resolve_port_type(const std::string& where, const std::string& type, PortDescriptor& port);

// With the GIL held. Registering a name again replaces its converter for the actions
// registered afterwards; built-in names are refused.
void register_port_type(const std::string& name, py::object from_text);

// Without the GIL: why the literal `text` does not convert to the port's built-in type,
// in BehaviorTree.CPP's words; empty when it does (or when only Python can tell).
std::string literal_problem(const PortDescriptor& port, const std::string& text);
// True when converting a literal of this port's type calls Python (a registered type).
inline bool converts_in_python(const PortDescriptor& port) { return port.type == PortType::CUSTOM; }

// The GIL held: a literal as the port's type. `given` is the Python object the
// registration gave as the default, or null for text from the tree description.
// A registered type's converter may raise (error_already_set).
py::object typed_literal(const PortDescriptor& port, const std::string& text, const py::object& given);

// The GIL held: a blackboard value as the port's type. A value that already has it
// passes as it is; text is converted. Null (with no Python error set) when the
// value does not convert; a registered converter that raises throws error_already_set.
py::object typed_value(const PortDescriptor& port, const py::object& value);

// "The port with name "p" and value "x" can not be converted to int".
std::string conversion_failure(const PortDescriptor& port, const std::string& text);

}  // namespace kestrun::core
