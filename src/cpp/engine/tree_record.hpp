// A tree record as the engine's code sees it: {"cond", "command", "result", "thread"},
// with one-element lists as slots.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"
#include "tree_state.hpp"

namespace kestrun::engine {

// A slot of a record: borrowed when it is one of the lists the tree's state holds (those
// the record was made with; the state lives as long as the condition, which the record
// holds), else held. A borrowed slot spares its reference count a write on every command:
// the worker reads the list's header on every command too, and each such write would move
// that cache line from the worker's CPU to the caller's and back.
class SlotRef {
public:
    void hold(pyutil::Ref slot) noexcept {
        held_ = std::move(slot);
        slot_ = held_.get();
    }
    void borrow(PyObject* slot) noexcept {
        held_.reset();
        slot_ = slot;
    }
    // Borrows `slot` when it is `made`, the list the tree's state holds, else holds it.
    void take(PyObject* slot, PyObject* made) noexcept {
        if (slot == made) borrow(slot);
        else hold(pyutil::Ref::borrow(slot));
    }
    PyObject* get() const noexcept { return slot_; }
    explicit operator bool() const noexcept { return slot_ != nullptr; }

private:
    pyutil::Ref held_;
    PyObject* slot_ = nullptr;
};

// The parts of a record the handshake uses. Its `thread` is read by the stopper
// alone, behind the tree's gate, where the record is known to be complete.
struct TreeRecord {
    pyutil::Ref record, cond;
    SlotRef command, result;  // valid while `cond` is held
    TreeState* state = nullptr;
};

// self.trees, read now.
pyutil::Ref trees_of(RuntimeData& rt, PyObject* self);

// trees[tree_id], taken apart. An id the map no longer holds is reported as not held
// (logged, ValueError): it may have been stopped since the caller checked.
bool lookup_record(RuntimeData& rt, PyObject* trees, PyObject* tree_id, TreeRecord& out);
// The same, with a missing id reported as the map's own KeyError (for the worker).
bool read_record(RuntimeData& rt, PyObject* trees, PyObject* tree_id, TreeRecord& out);

// Removes trees[tree_id] if it is still `record`; keeps any error already set.
void remove_record(PyObject* trees, PyObject* tree_id, PyObject* record);

// A new command record {"type": ..., "params": ...}, as callers send it: an absent or empty
// map becomes a new empty one, a non-empty one is passed as it is.
pyutil::Ref make_command(RuntimeData& rt, PyObject* command_type, PyObject* params);

// slot[0], and slot[0] = value.
inline pyutil::Ref slot_get(PyObject* slot) {
    if (PyList_CheckExact(slot) && PyList_GET_SIZE(slot) > 0) return pyutil::Ref::borrow(PyList_GET_ITEM(slot, 0));
    return pyutil::Ref::steal(PySequence_GetItem(slot, 0));
}
bool slot_set(PyObject* slot, PyObject* value);

}  // namespace kestrun::engine
