#pragma once

#include <pybind11/pybind11.h>

#include "nodes/blackboard.hpp"
#include "script/value.hpp"

namespace kestrun::core {

namespace py = pybind11;

// A blackboard entry holds its value twice: the Python object, and the native value
// scripts and native nodes work with (script::Cell). Python's int, float, bool and
// str have a native twin; any other object is "foreign" to scripts, which may only
// overwrite it. Whoever writes keeps the other side in step:
//   - Python (set_blackboard_data, setOutput) stores the object and its twin, so the
//     object comes back unchanged — the same object — until something else writes;
//   - a script or native node writes only the native value (no GIL needed) and marks
//     the object out of date; Python's next read makes a new object from it.
// Every function here needs the GIL.

// The native twin of a Python object; a foreign value for anything but int (within
// 64 bits), float, bool and str.
script::Value native_of(py::handle object);
// The Python object for a native value; a null handle for an empty one.
py::object python_of(const script::Value& value);

// What Python sees in the entry; a null handle when it was never written.
py::object python_value(BlackboardEntry& entry);
// Stores an object from Python in the entry.
void store_python(BlackboardEntry& entry, py::object object);
// Copies one entry's value into another, the Python object included when it is
// current (SetBlackboard value="{key}").
void copy_entry(BlackboardEntry& destination, BlackboardEntry& source);

inline bool is_written(const BlackboardEntry& entry) { return !entry.cell.value.empty(); }

}  // namespace kestrun::core
