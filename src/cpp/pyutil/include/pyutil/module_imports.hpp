// `import m` and `from m import a, b` into a namespace, with Python's errors.
#pragma once
#include <Python.h>

#include <initializer_list>

namespace kestrun::pyutil {

bool import_module_into(PyObject* globals, const char* module);
// Binds each name as soon as it is read; a missing one raises ImportError and binds
// nothing after it.
bool import_from_into(PyObject* globals, const char* module, std::initializer_list<const char*> names);

}  // namespace kestrun::pyutil
