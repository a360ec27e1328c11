#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace kestrun::core {

namespace py = pybind11;

enum class PortDirection { INPUT, OUTPUT };
// What TreeNode.getInput converts a port's value to (port_types.hpp); getInputString
// and getInputObject, and outputs, carry any Python object whatever the type.
enum class PortType { STRING, OBJECT, INT, DOUBLE, BOOL, CUSTOM };

// One port an action declares, as its registration gives it.
struct PortDescriptor {
    std::string name;
    PortType type;
    std::string type_name;  // as the registration spells it ("float", "Position2D")
    py::object from_text;   // a registered type's converter (CUSTOM only)
    PortDirection direction;
    std::string description;
    // Used where the tree description leaves the port out: "{key}" (or "{=}")
    // names an entry, anything else is a literal. A default given as a Python
    // object other than str is that literal itself; its text is str() of it.
    bool has_default = false;
    std::string default_text;
    py::object default_object;
};

}  // namespace kestrun::core
