#include "actions/action_calls.hpp"

#include "pyutil/finalizing.hpp"

namespace kestrun::core {

ActionCallWrapper::~ActionCallWrapper() {
    if (Py_IsInitialized() && !pyutil::interpreter_finalizing() && PyGILState_Check()) {
        Py_DECREF(wrapper_);
    }
}

PyObject* ActionCallWrapper::call(std::uint32_t uid, PyObject* functor, PyObject* node) const {
    PyObject* uid_object = PyLong_FromUnsignedLong(uid);
    if (uid_object == nullptr) {
        return nullptr;
    }
    PyObject* args[] = {uid_object, functor, node};
    PyObject* result = PyObject_Vectorcall(wrapper_, args, 3, nullptr);
    Py_DECREF(uid_object);
    return result;
}

}  // namespace kestrun::core
