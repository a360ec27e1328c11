// The class the module binds as ThreadEngine, and the module's docstring.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"

namespace kestrun::engine {

extern const char* const kModuleDoc;

// class ThreadEngine: ... made in the runtime's module; empty with an error set.
pyutil::Ref define_thread_engine(RuntimeData& rt, PyObject* module_name);

}  // namespace kestrun::engine
