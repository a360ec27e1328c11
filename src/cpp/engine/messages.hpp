// The engine's own messages: composing them, logging them, raising them, and the
// declared-type checks of its operations.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "engine/runtime.hpp"

namespace kestrun {

// Fills each "{}" of a UTF-8 template with the string form of the next value.
Ref compose(const char* utf8_template, std::initializer_list<PyObject*> values);

enum class Level { info, error };
// One call of logger.info / logger.error with the message; false with an error set.
bool log(RuntimeData& rt, Level level, PyObject* message);

// Composes the message and logs it; false with an error set.
bool log_line(RuntimeData& rt, Level level, const char* utf8_template, std::initializer_list<PyObject*> values = {});

// Splits a sequence into exactly n items, with Python's unpacking errors; empty on error.
Ref unpack_exactly(PyObject* sequence, Py_ssize_t n);

// Logs `message` at error level, then raises `exc_type` with the same text. Always
// returns null, for `return fail(...)`.
PyObject* fail(RuntimeData& rt, PyObject* exc_type, PyObject* message);
// The same with the message composed from a template; a failed compose or log
// propagates its own error instead.
PyObject* fail(RuntimeData& rt, PyObject* exc_type, const char* utf8_template, std::initializer_list<PyObject*> values);

enum class Kind { str, int_, list, dict };

// Exact-kind argument check (a bool is no int, subclasses are refused); None passes
// only when none_ok. False with TypeError set.
bool check_arg(PyObject* value, const char* name, Kind kind, bool none_ok = false);
// Result check: the exact kind or None. False with TypeError set.
bool check_result(PyObject* value, Kind kind);

}  // namespace kestrun
