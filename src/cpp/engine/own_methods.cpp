#include "own_methods.hpp"

namespace kestrun {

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
    for (int i = 0; i < static_cast<int>(OwnMethod::count_); ++i) {
        Slot& slot = slots_[i];
        slot.name = Ref::borrow(names[i]);
        slot.function = Ref::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), names[i]));
        if (!slot.function) {
            PyErr_Format(PyExc_SystemError, "ThreadEngine defines no %U", names[i]);
            return false;
        }
    }
    return true;
}

bool OwnMethods::is_own(PyObject* self, OwnMethod which) noexcept {
    Slot& slot = slots_[static_cast<int>(which)];
    PyTypeObject* type = Py_TYPE(self);
    // __getattribute__ or __getattr__ of a subclass would see the look-up: go the usual way.
    if (type->tp_getattro != PyObject_GenericGetAttr || !slot.function) return false;
    if (type != slot.type || type->tp_version_tag != slot.version || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
        PyObject* found = _PyType_Lookup(type, slot.name.get());  // borrowed; gives the type a tag
        slot.own = found == slot.function.get();
        const bool tagged = type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG;
        slot.type = tagged ? type : nullptr;
        slot.version = tagged ? type->tp_version_tag : 0;
    }
    if (!slot.own) return false;
    // A function is no data descriptor: an attribute of the instance comes first.
    PyObject* dict = instance_dict(self);
    if (!dict) return true;
    const uint64_t version = dict_version(dict);
    if (version && dict == slot.clean_dict && version == slot.clean_version) return true;
    PyObject* shadow = PyDict_GetItemWithError(dict, slot.name.get());
    if (!shadow && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (shadow) return false;
    slot.clean_dict = dict;
    slot.clean_version = version;
    return true;
}

int OwnMethods::traverse(visitproc visit, void* arg) const {
    for (const Slot& slot : slots_) Py_VISIT(slot.function.get());
    return 0;
}

void OwnMethods::clear() noexcept {
    for (Slot& slot : slots_) {
        slot.function.reset();
        slot.type = nullptr;
        slot.clean_dict = nullptr;
    }
}

}  // namespace kestrun
