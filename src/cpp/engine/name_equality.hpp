// Equality with one of the engine's interned names, without a comparison call where
// identity settles it.
#pragma once
#include <Python.h>

namespace kestrun::engine {

// PyObject_RichCompareBool(value, name, Py_EQ) for an interned `name`: the same object
// is equal, and a different interned exact string is not (an interpreter keeps one
// interned string per text). Anything else is compared.
inline int equals_name(PyObject* value, PyObject* name) {
    if (value == name) return 1;
    if (PyUnicode_CheckExact(value) && PyUnicode_CHECK_INTERNED(value)) return 0;
    return PyObject_RichCompareBool(value, name, Py_EQ);
}

}  // namespace kestrun::engine
