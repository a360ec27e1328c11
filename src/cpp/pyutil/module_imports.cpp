#include "pyutil/module_imports.hpp"

#include "pyutil/py_ref.hpp"

namespace kestrun::pyutil {

bool import_module_into(PyObject* globals, const char* module) {
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    return imported && PyDict_SetItemString(globals, module, imported.get()) == 0;
}

bool import_from_into(PyObject* globals, const char* module, std::initializer_list<const char*> names) {
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    if (!imported) return false;
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(imported.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from '%s'", name, module));
            Ref module_name = Ref::steal(PyUnicode_FromString(module));
            if (message && module_name) PyErr_SetImportError(message.get(), module_name.get(), nullptr);
            return false;
        }
        if (PyDict_SetItemString(globals, name, value.get()) < 0) return false;
    }
    return true;
}

}  // namespace kestrun::pyutil
