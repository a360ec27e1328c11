#include "actions/awaited_actions.hpp"

namespace kestrun::core {

namespace {

constexpr const char* kAsyncModule = "kestrun.nodes._async_actions";

py::object call_method(py::handle object, const char* name) {
    PyObject* raw = PyObject_CallMethod(object.ptr(), name, nullptr);
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(raw);
}

}  // namespace

py::object start_awaiting(py::handle awaitable, py::handle wake) {
    return py::module_::import(kAsyncModule).attr("AwaitedAction")(awaitable, wake);
}

bool awaited_finished(py::handle awaited) {
    // A plain attribute the loop thread sets: a look-up, no call.
    PyObject* finished = PyObject_GetAttrString(awaited.ptr(), "finished");
    if (finished == nullptr) {
        throw py::error_already_set();
    }
    const bool done = finished == Py_True;
    Py_DECREF(finished);
    return done;
}

py::object awaited_outcome(py::handle awaited) { return call_method(awaited, "outcome"); }

void cancel_awaited(py::handle awaited, bool wait) {
    PyObject* raw = wait ? PyObject_CallMethod(awaited.ptr(), "cancel", nullptr)
                         : PyObject_CallMethod(awaited.ptr(), "cancel", "i", 0);
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(raw);
}

}  // namespace kestrun::core
