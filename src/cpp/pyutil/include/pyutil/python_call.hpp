// Calling Python by name from the interface wrappers.
#pragma once
#include <Python.h>

#include <array>

#include "pyutil/py_ref.hpp"

namespace kestrun::pyutil {

// obj.name(*args), positionally.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
    std::array<PyObject*, sizeof...(Args) + 1> argv{obj, args...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, argv.data(), argv.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Interns a name once; false with an error set when that fails.
inline bool intern(Ref& slot, const char* text) {
    slot = Ref::steal(PyUnicode_InternFromString(text));
    return static_cast<bool>(slot);
}

// A tuple of interned keyword names, for vectorcall's kwnames.
template <class... Names>
bool keyword_names(Ref& slot, Names... names) {
    slot = Ref::steal(PyTuple_Pack(sizeof...(Names), names.get()...));
    return static_cast<bool>(slot);
}

}  // namespace kestrun::pyutil
