#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::core {

namespace py = pybind11;

// Async actions: a tick functor that returns an awaitable has it run as a task of the
// process's event loop thread (kestrun.nodes._async_actions, which starts the thread
// when first needed and stops it at exit). Every function here is called with the GIL held.

// Whether a functor's result is something to await (a coroutine, or any object with __await__).
inline bool is_awaitable(py::handle result) {
    PyTypeObject* type = Py_TYPE(result.ptr());
    return PyCoro_CheckExact(result.ptr()) || (type->tp_as_async != nullptr && type->tp_as_async->am_await != nullptr);
}

// Starts awaiting `awaitable`; `wake` is called (on the loop thread) once it has ended.
// Returns the handle the other functions take.
py::object start_awaiting(py::handle awaitable, py::handle wake);
// Whether the awaitable has ended.
bool awaited_finished(py::handle awaited);
// What a finished awaitable returned; throws error_already_set with what it raised.
py::object awaited_outcome(py::handle awaited);
// Cancels the task; with `wait`, waits (the GIL let go, bounded) until it has ended.
void cancel_awaited(py::handle awaited, bool wait);

}  // namespace kestrun::core
