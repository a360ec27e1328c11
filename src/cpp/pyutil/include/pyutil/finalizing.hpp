// Whether the interpreter is finalizing, asked the way this Python version asks it. Header
// only: the behaviour-tree core (a pybind11 module) reads it too, without linking pyutil.
#pragma once
#include <Python.h>

namespace kestrun::pyutil {

// Once true, a thread other than the finalizing one that asks for the GIL is ended.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace kestrun::pyutil
