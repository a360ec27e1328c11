#include "nodes/entry_values.hpp"

#include <climits>

namespace kestrun::core {

script::Value native_of(py::handle object) {
    PyObject* raw = object.ptr();
    if (PyBool_Check(raw)) {
        return script::Value::boolean(raw == Py_True);
    }
    if (PyLong_Check(raw)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(raw, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
            return script::Value::integer(value);
        }
        PyErr_Clear();
    } else if (PyFloat_Check(raw)) {
        return script::Value::real(PyFloat_AS_DOUBLE(raw));
    } else if (PyUnicode_Check(raw)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(raw, &size);
        if (text != nullptr) {
            return script::Value::string(std::string(text, static_cast<std::size_t>(size)));
        }
        PyErr_Clear();  // a str that is no valid UTF-8 (lone surrogates) stays foreign
    }
    return script::Value::foreign(Py_TYPE(raw)->tp_name);
}

py::object python_of(const script::Value& value) {
    switch (value.kind()) {
        case script::Value::Kind::BOOL:
            return py::bool_(value.as_bool());
        case script::Value::Kind::INT:
            return py::int_(static_cast<long long>(value.as_int()));
        case script::Value::Kind::DOUBLE:
            return py::float_(value.as_double());
        case script::Value::Kind::STRING:
            return py::str(value.as_string());
        default:
            return py::object();
    }
}

py::object python_value(BlackboardEntry& entry) {
    if (entry.cell.host_stale) {
        entry.value = python_of(entry.cell.value);
        entry.cell.host_stale = false;
    }
    return entry.value;
}

void store_python(BlackboardEntry& entry, py::object object) {
    entry.cell.value = native_of(object);
    ++entry.cell.version;
    entry.cell.host_stale = false;
    entry.value = std::move(object);
}

void copy_entry(BlackboardEntry& destination, BlackboardEntry& source) {
    if (&destination == &source) {
        ++destination.cell.version;
        return;
    }
    if (source.cell.host_stale) {
        destination.cell.set(source.cell.value);
        return;
    }
    destination.cell.value = source.cell.value;
    ++destination.cell.version;
    destination.cell.host_stale = false;
    destination.value = source.value;
}

}  // namespace kestrun::core
