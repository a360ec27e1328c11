#include "own_methods.hpp"

namespace kestrun::engine {

PyObject* instance_dict(PyObject* obj) noexcept {
    // Clears its own error when it can't make the dict (then there is none to look at).
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    _Pragma("GCC diagnostic push")
        _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"") return reinterpret_cast<PyDictObject*>(dict)
            ->ma_version_tag;
    _Pragma("GCC diagnostic pop")
#else
    (void)dict;
    return 0;
#endif
}

bool OwnMethods::remember(PyObject* cls, PyObject* send_command, PyObject* check_tree_exists,
                          PyObject* process_command) {
    PyObject* names[] = {send_command, check_tree_exists, process_command};
    for (int i = 0; i < kMethods; ++i) {
        names_[i] = pyutil::Ref::borrow(names[i]);
        functions_[i] = pyutil::Ref::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), names[i]));
        if (!functions_[i]) {
            PyErr_Format(PyExc_SystemError, "ThreadEngine defines no %U", names[i]);
            return false;
        }
    }
    type_ = nullptr;
    return true;
}

void OwnMethods::resolve(PyObject* self, PyObject* dict) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    for (int i = 0; i < kMethods; ++i) {
        // A function is no data descriptor: an attribute of the instance comes first.
        PyObject* found = functions_[i] ? _PyType_Lookup(type, names_[i].get()) : nullptr;  // gives the type a tag
        bool own = found && found == functions_[i].get();
        if (own && dict) {
            PyObject* shadow = PyDict_GetItemWithError(dict, names_[i].get());
            if (!shadow && PyErr_Occurred()) PyErr_Clear();
            own = !shadow && !PyErr_Occurred();
        }
        own_[i] = own;
    }
    const uint64_t version = dict ? dict_version(dict) : 0;
    // Without version tags to tell a change, nothing is remembered.
    const bool lasting = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && (!dict || version);
    type_ = lasting ? type : nullptr;
    type_version_ = lasting ? type->tp_version_tag : 0;
    dict_ = dict;
    dict_version_ = version;
}

bool OwnMethods::is_own(PyObject* self, OwnMethod which) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // __getattribute__ or __getattr__ of a subclass would see the look-up: go the usual way.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* dict = instance_dict(self);
    if (type != type_ || type->tp_version_tag != type_version_ || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
        dict != dict_ || (dict && dict_version(dict) != dict_version_))
        resolve(self, dict);
    return own_[static_cast<int>(which)];
}

int OwnMethods::traverse(visitproc visit, void* arg) const {
    for (const pyutil::Ref& function : functions_) Py_VISIT(function.get());
    return 0;
}

void OwnMethods::clear() noexcept {
    for (pyutil::Ref& function : functions_) function.reset();
    type_ = nullptr;
    dict_ = nullptr;
}

}  // namespace kestrun::engine
