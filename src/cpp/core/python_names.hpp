#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace kestrun::core {

// For error messages: the name of an object's type ("int", "MyClass").
inline std::string type_name_of(pybind11::handle object) { return Py_TYPE(object.ptr())->tp_name; }

}  // namespace kestrun::core
