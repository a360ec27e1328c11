// A tree's worker thread: what the thread runs, and how trees come into being.
#pragma once
#include <Python.h>

namespace kestrun {

// The type of the callables worker threads run. A worker entry holds the engine's
// `trees` map and registration list, not the engine: a running tree must not keep its
// engine alive, or dropping the engine could never stop its trees.
PyObject* make_worker_entry_type();

}  // namespace kestrun
