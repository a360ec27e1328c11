// A tree's worker thread: what the thread runs.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"
#include "pyutil/py_ref.hpp"

namespace kestrun::engine {

// The type of the callables worker threads run. A worker entry holds the engine's
// `trees` map and registration list, not the engine: a running tree must not keep its
// engine alive, or dropping the engine could never stop its trees.
PyObject* make_worker_entry_type();

// A new worker entry for the tree whose condition is `cond`, of the engine `engine`
// (held weakly); empty with an error set.
pyutil::Ref new_worker_entry(RuntimeData& rt, PyObject* runtime, PyObject* engine, PyObject* trees,
                             PyObject* registrations, PyObject* cond);

// A new core engine of `engine_class` for a tree of `owner` (the ThreadEngine, or null):
// given owner.clock when that is set. Empty with an error set.
pyutil::Ref new_core_engine(RuntimeData& rt, PyObject* engine_class, PyObject* owner);
// Gives the core engine every rule of owner.substitution_rules (none without the
// attribute). False with an error set.
bool apply_substitution_rules(RuntimeData& rt, PyObject* core_engine, PyObject* owner);

}  // namespace kestrun::engine
