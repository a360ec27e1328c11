#include "messages.hpp"

#include <cstring>

namespace kestrun {
namespace {

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::str: return "str";
        case Kind::int_: return "int";
        case Kind::list: return "list";
        case Kind::dict: return "dict";
    }
    return "?";
}

bool is_exact(PyObject* value, Kind kind) {
    switch (kind) {
        case Kind::str: return PyUnicode_CheckExact(value);
        case Kind::int_: return PyLong_CheckExact(value);
        case Kind::list: return PyList_CheckExact(value);
        case Kind::dict: return PyDict_CheckExact(value);
    }
    return false;
}

Ref type_name(PyObject* value) { return Ref::steal(PyType_GetName(Py_TYPE(value))); }

}  // namespace

Ref compose(const char* utf8_template, std::initializer_list<PyObject*> values) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return {};
    const char* cursor = utf8_template;
    auto value = values.begin();
    for (;;) {
        const char* hole = std::strstr(cursor, "{}");
        const char* end = hole ? hole : cursor + std::strlen(cursor);
        Ref literal = Ref::steal(PyUnicode_DecodeUTF8(cursor, end - cursor, "strict"));
        if (!literal || PyList_Append(parts.get(), literal.get()) < 0) return {};
        if (!hole) break;
        Ref text = value != values.end() ? Ref::steal(PyObject_Str(*value++)) : Ref::steal(PyUnicode_FromString("{}"));
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return {};
        cursor = hole + 2;
    }
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    return empty ? Ref::steal(PyUnicode_Join(empty.get(), parts.get())) : Ref();
}

bool log(RuntimeData& rt, Level level, PyObject* message) {
    Ref logger = global(rt, rt.names.logger.get());
    if (!logger) return false;
    PyObject* method = level == Level::info ? rt.names.info.get() : rt.names.error.get();
    PyObject* argv[] = {logger.get(), message};
    Ref done = Ref::steal(PyObject_VectorcallMethod(method, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(done);
}

bool log_line(RuntimeData& rt, Level level, const char* utf8_template, std::initializer_list<PyObject*> values) {
    Ref message = compose(utf8_template, values);
    return message && log(rt, level, message.get());
}

Ref unpack_exactly(PyObject* sequence, Py_ssize_t n) {
    Ref items = Ref::steal(PySequence_Tuple(sequence));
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

PyObject* fail(RuntimeData& rt, PyObject* exc_type, const char* utf8_template, std::initializer_list<PyObject*> values) {
    Ref message = compose(utf8_template, values);
    return message ? fail(rt, exc_type, message.get()) : nullptr;
}

bool check_arg(PyObject* value, const char* name, Kind kind, bool none_ok) {
    if (is_exact(value, kind) || (none_ok && value == Py_None)) return true;
    Ref given = type_name(value);
    if (given)
        PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %U)", name, kind_name(kind),
                     given.get());
    return false;
}

bool check_result(PyObject* value, Kind kind) {
    if (value == Py_None || is_exact(value, kind)) return true;
    Ref given = type_name(value);
    if (given) PyErr_Format(PyExc_TypeError, "Expected %s, got %U", kind_name(kind), given.get());
    return false;
}

}  // namespace kestrun
