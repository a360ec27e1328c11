// What the condition's Python face needs of its waiting machinery beyond the public API.
#pragma once
#include <Python.h>

#include "blocking/condition.hpp"

namespace kestrun::blocking {

// A deadline timeout_s from now; false (no deadline) for a negative or infinite timeout.
bool deadline_from(double timeout_s, Clock::time_point& out);
// Acquire with Python's lock semantics: blocking or not, with an optional timeout.
bool acquire_timed(ConditionState& st, bool blocking, double timeout_s);
// Threads waiting and not yet picked by a notify.
Py_ssize_t count_waiters(ConditionState& st) noexcept;

}  // namespace kestrun::blocking
