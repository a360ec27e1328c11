// The engine's operations as C++ functions: what the Python-visible methods call after
// checking their arguments, and what the operations call of one another.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"
#include "tree_record.hpp"

namespace kestrun::engine {

// Each returns a new reference (None where the operation has no value) or null with an
// error set.
PyObject* register_behavior(RuntimeData& rt, PyObject* self, PyObject* action_id, PyObject* tick_functor,
                            PyObject* ports_list);
PyObject* check_tree_exists(RuntimeData& rt, PyObject* self, PyObject* tree_id);
// The existence check every command and stop starts with, then the tree's record;
// false with the error set (logged, for an id that is not held).
bool find_tree(RuntimeData& rt, PyObject* self, PyObject* tree_id, pyutil::Ref& trees, TreeRecord& rec);
// Whether the calling thread is the tree's own (running) worker.
bool on_own_worker(const TreeState& st);
// The RuntimeError for a command (or stop) sent from the tree's own worker.
PyObject* refuse_own_worker(RuntimeData& rt, PyObject* tree_id, PyObject* command_type);
PyObject* create_tree(RuntimeData& rt, PyObject* self, PyObject* xml_text, PyObject* tree_id);
// params: null or None for none.
PyObject* send_command(RuntimeData& rt, PyObject* self, PyObject* tree_id, PyObject* command_type, PyObject* params);
PyObject* stop_tree(RuntimeData& rt, PyObject* self, PyObject* tree_id);

// The engine's own interned name of a command type equal to one of its commands (the
// type itself when it is that name), else null. Never runs Python code.
PyObject* known_command(const Names& n, PyObject* type) noexcept;

// Serves one command record into the result slot; false with an error set when an error
// escapes (one outside the Exception family, or one raised while reporting another).
// `known`: known_command of the record's type when the caller has just looked it up.
bool process_command(RuntimeData& rt, PyObject* engine, PyObject* command, PyObject* tree_id, PyObject* result,
                     PyObject* known = nullptr);

// What a worker works with: the engine's `trees` map and registration list, a weak
// reference to the engine (a running tree must not keep its engine alive), and the
// tree's condition when the caller knows it already (else null). All borrowed.
struct WorkerContext {
    PyObject* engine_ref;
    PyObject* trees;
    PyObject* registrations;
    PyObject* cond;
};

// The worker's body: builds the tree's engine, loads the tree and serves its commands.
PyObject* run_tree(RuntimeData& rt, const WorkerContext& ctx, PyObject* tree_id, PyObject* xml_text);

}  // namespace kestrun::engine
