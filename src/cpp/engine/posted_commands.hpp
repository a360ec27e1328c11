// Commands from callers that await their answer instead of blocking (kestrun.aio): posted
// without waiting, served by the tree's worker when no blocking caller's command waits,
// and answered through a callback the worker calls when it has served one.
#pragma once
#include <Python.h>

#include "tree_state.hpp"

namespace kestrun::engine {

// What `done` is called with, one tuple (kind, value, cause): kind "value" (value: the
// command's), "error" (value: the worker's message; cause: the error behind it, or None),
// "not_held" (a stop came first) or "gone" (value: why the worker ended without serving it).
// A done that raises is reported as unraisable: the worker goes on.
void call_done(PyObject* done, PyObject* kind, PyObject* value, PyObject* cause);

// Once the worker has ended (the lock and the GIL held): every command still posted is
// answered "not_held" when a stop ended the worker, else "gone".
void answer_leftovers(TreeState& st);

}  // namespace kestrun::engine
