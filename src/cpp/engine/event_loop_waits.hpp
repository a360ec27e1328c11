// The event loop thread of async actions (kestrun.nodes._async_actions). A tree whose
// action awaits waits on that loop, so a task running there must never block on such a
// tree: the loop would wait for the tree, and the tree for the loop.
#pragma once
#include <Python.h>

#include "tree_state.hpp"

namespace kestrun::engine {

// Has the loop's module tell the runtime which thread runs the loop, now and whenever
// that changes; false with an error set. The GIL held.
bool watch_event_loop(RuntimeData& rt);

// Whether the calling thread runs the loop of async actions.
inline bool on_event_loop(const RuntimeData& rt) {
    return rt.event_loop_thread != 0 && rt.event_loop_thread == PyThread_get_thread_ident();
}

// Whether `command_type` sent to `target` from the loop thread would wait on that loop:
// the target, or a tree it waits on, has an awaitable running there, or the command is a
// tick loop (which waits for every awaitable it starts). -1 with an error set. The GIL held.
int waits_on_event_loop(RuntimeData& rt, TreeState& target, PyObject* command_type);

// The RuntimeError (logged) for such a command: it says to await the async form.
PyObject* refuse_on_event_loop(RuntimeData& rt, PyObject* tree_id, PyObject* command_type);

}  // namespace kestrun::engine
