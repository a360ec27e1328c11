// The module's function objects: callables written in C++ that look to Python like
// functions written in Python (name, qualified name, docstring, string annotations,
// defaults, a working inspect.signature, binding as methods, arguments by position or
// by name). Built-in functions can't carry annotations, hence a type of our own.
#pragma once
#include <Python.h>

#include "runtime.hpp"

namespace kestrun {

// args holds one borrowed reference per declared parameter, defaults filled in.
using FunctionImpl = PyObject* (*)(RuntimeData& rt, PyObject* const* args);

constexpr int kMaxParams = 6;

struct Annotation {
    const char* param;  // "return" for the result
    const char* text;
};

struct FunctionSpec {
    const char* name;
    const char* doc;  // null: no docstring
    const char* params[kMaxParams];
    int nparams;
    int ndefaults;  // how many trailing parameters default to None
    Annotation annotations[kMaxParams + 1];
    int nannotations;
    FunctionImpl impl;
};

PyObject* make_function_type();

// A new function object for `spec` (which must outlive it). qualname_prefix: null, or
// the class name a method is defined in.
PyObject* new_function(PyObject* runtime, const FunctionSpec& spec, const char* qualname_prefix, PyObject* module_name);

}  // namespace kestrun
