// Making the runtime object (runtime_object.cpp): the one place that assembles what the
// rest of the engine reads through engine/runtime.hpp.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"

namespace kestrun::engine {

// A new runtime over the module namespace `globals`, with its helper types made; null
// with an error set on failure.
PyObject* new_runtime(PyObject* globals);

}  // namespace kestrun::engine
