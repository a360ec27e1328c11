#include "messages.hpp"

#include <cstring>

#include "pyutil/native_function.hpp"

namespace kestrun::engine {
namespace {

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::str:
            return "str";
        case Kind::int_:
            return "int";
        case Kind::list:
            return "list";
        case Kind::dict:
            return "dict";
    }
    return "?";
}

bool is_exact(PyObject* value, Kind kind) {
    switch (kind) {
        case Kind::str:
            return PyUnicode_CheckExact(value);
        case Kind::int_:
            return PyLong_CheckExact(value);
        case Kind::list:
            return PyList_CheckExact(value);
        case Kind::dict:
            return PyDict_CheckExact(value);
    }
    return false;
}

pyutil::Ref type_name(PyObject* value) { return pyutil::Ref::steal(PyType_GetName(Py_TYPE(value))); }

struct MessageEntry {
    Level level;
    const char* text;
};

constexpr MessageEntry kMessages[] = {
#define KESTRUN_MESSAGE_ENTRY(name, level, text) {level, text},
    KESTRUN_MESSAGES(KESTRUN_MESSAGE_ENTRY)
#undef KESTRUN_MESSAGE_ENTRY
};

const MessageEntry& entry(Msg message) { return kMessages[static_cast<int>(message)]; }

// Fills each "{}" of a UTF-8 template with the string form of the next value.
pyutil::Ref fill(const char* utf8_template, PyObject* const* values, size_t count) {
    pyutil::Ref parts = pyutil::Ref::steal(PyList_New(0));
    if (!parts) return {};
    const char* cursor = utf8_template;
    PyObject* const* value = values;
    PyObject* const* last = values + count;
    for (;;) {
        const char* hole = std::strstr(cursor, "{}");
        const char* end = hole ? hole : cursor + std::strlen(cursor);
        pyutil::Ref literal = pyutil::Ref::steal(PyUnicode_DecodeUTF8(cursor, end - cursor, "strict"));
        if (!literal || PyList_Append(parts.get(), literal.get()) < 0) return {};
        if (!hole) break;
        pyutil::Ref text =
            value != last ? pyutil::Ref::steal(PyObject_Str(*value++)) : pyutil::Ref::steal(PyUnicode_FromString("{}"));
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return {};
        cursor = hole + 2;
    }
    pyutil::Ref empty = pyutil::Ref::steal(PyUnicode_FromString(""));
    return empty ? pyutil::Ref::steal(PyUnicode_Join(empty.get(), parts.get())) : pyutil::Ref();
}

// A type check's TypeError: the C strings, then the given type's name, fill the holes.
void set_type_error(Msg message, std::initializer_list<const char*> texts, PyObject* given) {
    pyutil::Ref parts[2];
    PyObject* values[3] = {};
    size_t count = 0;
    for (const char* text : texts) {
        parts[count] = pyutil::Ref::steal(PyUnicode_FromString(text));
        if (!parts[count]) return;
        values[count] = parts[count].get();
        ++count;
    }
    values[count++] = given;
    pyutil::Ref filled = fill(entry(message).text, values, count);
    if (filled) PyErr_SetObject(PyExc_TypeError, filled.get());
}

// The pattern's copy for `operation`: its code renamed after the operation and moved to
// line 0, in the module's namespace.
pyutil::Ref operation_copy(RuntimeData& rt, PyObject* pattern, PyObject* operation) {
    pyutil::Ref code = pyutil::Ref::steal(PyObject_GetAttrString(pattern, "__code__"));
    pyutil::Ref replace = code ? pyutil::Ref::steal(PyObject_GetAttrString(code.get(), "replace")) : pyutil::Ref();
    pyutil::Ref line = replace ? pyutil::Ref::steal(PyLong_FromLong(0)) : pyutil::Ref();
    pyutil::Ref changes = line ? pyutil::Ref::steal(PyDict_New()) : pyutil::Ref();
    if (!changes || PyDict_SetItemString(changes.get(), "co_name", operation) < 0 ||
        PyDict_SetItemString(changes.get(), "co_qualname", operation) < 0 ||
        PyDict_SetItemString(changes.get(), "co_firstlineno", line.get()) < 0)
        return {};
    pyutil::Ref none = pyutil::Ref::steal(PyTuple_New(0));
    pyutil::Ref renamed =
        none ? pyutil::Ref::steal(PyObject_Call(replace.get(), none.get(), changes.get())) : pyutil::Ref();
    return renamed ? pyutil::Ref::steal(PyFunction_New(renamed.get(), rt.globals.get())) : pyutil::Ref();
}

// logger.info / logger.error for the operation this thread is in (made once per
// operation; the names are our own functions' and command types, so they are few).
pyutil::Ref log_function(RuntimeData& rt, Level level) {
    const bool info = level == Level::info;
    const pyutil::Ref& pattern = info ? rt.log_info : rt.log_error;
    PyObject* made = (info ? rt.log_info_by_operation : rt.log_error_by_operation).get();
    PyObject* operation = pyutil::current_operation();
    if (!operation || !made) return pattern;
    if (PyObject* known = PyDict_GetItemWithError(made, operation)) return pyutil::Ref::borrow(known);
    if (PyErr_Occurred()) return {};
    pyutil::Ref copy = operation_copy(rt, pattern.get(), operation);
    if (!copy || PyDict_SetItem(made, operation, copy.get()) < 0) return {};
    return copy;
}

}  // namespace

pyutil::Ref compose(Msg message, std::initializer_list<PyObject*> values) {
    return fill(entry(message).text, values.begin(), values.size());
}

bool log(RuntimeData& rt, Level level, PyObject* message) {
    pyutil::Ref line = log_function(rt, level);
    return line && pyutil::Ref::steal(PyObject_CallOneArg(line.get(), message));
}

PyObject* raise(PyObject* exc_type, Msg message, std::initializer_list<PyObject*> values) {
    pyutil::Ref text = compose(message, values);
    if (text) PyErr_SetObject(exc_type, text.get());
    return nullptr;
}

bool log_line(RuntimeData& rt, Msg message, std::initializer_list<PyObject*> values) {
    pyutil::Ref text = compose(message, values);
    return text && log(rt, entry(message).level, text.get());
}

pyutil::Ref unpack_exactly(PyObject* sequence, Py_ssize_t n) {
    pyutil::Ref items = pyutil::Ref::steal(PySequence_Tuple(sequence));
    if (!items) return {};
    const Py_ssize_t got = PyTuple_GET_SIZE(items.get());
    if (got == n) return items;
    if (got < n) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
    else PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return {};
}

PyObject* fail(RuntimeData& rt, PyObject* exc_type, PyObject* message) {
    if (log(rt, Level::error, message)) PyErr_SetObject(exc_type, message);
    return nullptr;
}

PyObject* fail(RuntimeData& rt, PyObject* exc_type, Msg message, std::initializer_list<PyObject*> values) {
    pyutil::Ref text = compose(message, values);
    return text ? fail(rt, exc_type, text.get()) : nullptr;
}

PyObject* fail_from(RuntimeData& rt, PyObject* exc_type, PyObject* message, PyObject* cause) {
    if (!log(rt, Level::error, message)) return nullptr;
    pyutil::Ref raised = pyutil::Ref::steal(PyObject_CallOneArg(exc_type, message));
    if (!raised) return nullptr;
    if (cause) PyException_SetCause(raised.get(), Py_NewRef(cause));  // also suppresses the context
    PyErr_SetObject(exc_type, raised.get());
    return nullptr;
}

void PendingFailure::set(PyObject* exc_type, Msg message, std::initializer_list<PyObject*> values, PyObject* cause) {
    type_ = exc_type;
    message_ = message;
    count_ = 0;
    for (PyObject* value : values) values_[count_++] = pyutil::Ref::borrow(value);
    cause_ = pyutil::Ref::borrow(cause);
}

PyObject* PendingFailure::report(RuntimeData& rt) {
    PyObject* values[3] = {};
    for (size_t i = 0; i < count_; ++i) values[i] = values_[i].get();
    pyutil::Ref text = fill(entry(message_).text, values, count_);
    return text ? fail_from(rt, type_, text.get(), cause_.get()) : nullptr;
}

bool check_arg(PyObject* value, const char* name, Kind kind, bool none_ok) {
    if (is_exact(value, kind) || (none_ok && value == Py_None)) return true;
    pyutil::Ref given = type_name(value);
    if (given) set_type_error(Msg::wrong_argument, {name, kind_name(kind)}, given.get());
    return false;
}

bool check_result(PyObject* value, Kind kind) {
    if (value == Py_None || is_exact(value, kind)) return true;
    pyutil::Ref given = type_name(value);
    if (given) set_type_error(Msg::wrong_result, {kind_name(kind)}, given.get());
    return false;
}

}  // namespace kestrun::engine
