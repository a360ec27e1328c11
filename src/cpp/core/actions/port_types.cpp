#include "actions/port_types.hpp"

#include <cmath>
#include <cstdint>

#include "load_error.hpp"  // clip
#include "nodes/port_values.hpp"
#include "python_names.hpp"

namespace kestrun::core {

namespace {

struct BuiltinType {
    const char* name;
    PortType type;
};

constexpr BuiltinType kBuiltinTypes[] = {
    {"string", PortType::STRING}, {"object", PortType::OBJECT}, {"int", PortType::INT},
    {"double", PortType::DOUBLE}, {"float", PortType::DOUBLE},  {"bool", PortType::BOOL},
};

const BuiltinType* builtin_type(const std::string& name) {
    for (const BuiltinType& builtin : kBuiltinTypes) {
        if (name == builtin.name) {
            return &builtin;
        }
    }
    return nullptr;
}

py::dict registered_types() {
    py::object types = py::module_::import("kestrun._core").attr(kPortTypesAttribute);
    if (!PyDict_Check(types.ptr())) {
        throw py::type_error(std::string("kestrun._core.") + kPortTypesAttribute + " must be a dict, got " +
                             type_name_of(types));
    }
    return py::reinterpret_borrow<py::dict>(types);
}

py::object text_as_python(const std::string& text) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// A str read as the port's built-in type, the way a literal of that type is read.
py::object parsed(PortType type, const py::handle& text) {
    const script::Value value = script::Value::string(text.cast<std::string>());
    switch (type) {
        case PortType::INT: {
            std::int64_t number = 0;
            return port_value(value, number) ? py::int_(number) : py::object();
        }
        case PortType::DOUBLE: {
            double number = 0;
            return port_value(value, number) ? py::float_(number) : py::object();
        }
        case PortType::BOOL: {
            bool flag = false;
            return port_value(value, flag) ? py::bool_(flag) : py::object();
        }
        default:
            return py::reinterpret_borrow<py::object>(text);
    }
}

py::object call_converter(const PortDescriptor& port, const py::handle& text) {
    PyObject* raw = PyObject_CallOneArg(port.from_text.ptr(), text.ptr());
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(raw);
}

}  // namespace

void resolve_port_type(const std::string& where, const std::string& type, PortDescriptor& port) {
    port.type_name = type;
    if (const BuiltinType* builtin = builtin_type(type)) {
        port.type = builtin->type;
        return;
    }
    PyObject* converter = PyDict_GetItemString(registered_types().ptr(), type.c_str());  // borrowed
    if (converter == nullptr) {
        throw py::value_error(where +
                              ": type must be 'string', 'object', 'int', 'double', 'float', 'bool' or a type given "
                              "to register_port_type, got '" +
                              type + "'");
    }
    port.type = PortType::CUSTOM;
    port.from_text = py::reinterpret_borrow<py::object>(converter);
}

void register_port_type(const std::string& name, py::object from_text) {
    if (name.empty()) {
        throw py::value_error("register_port_type: the type name must not be empty");
    }
    if (builtin_type(name) != nullptr) {
        throw py::value_error("register_port_type: '" + name + "' is a built-in port type");
    }
    if (!PyCallable_Check(from_text.ptr())) {
        throw py::type_error("register_port_type: from_text must be callable, got " + type_name_of(from_text));
    }
    registered_types()[py::str(name)] = std::move(from_text);
}

std::string conversion_failure(const PortDescriptor& port, const std::string& text) {
    return "The port with name \"" + port.name + "\" and value \"" + clip(text) + "\" can not be converted to " +
           port.type_name;
}

std::string literal_problem(const PortDescriptor& port, const std::string& text) {
    const script::Value value = script::Value::string(text);
    bool converts = true;
    switch (port.type) {
        case PortType::INT: {
            std::int64_t number = 0;
            converts = port_value(value, number);
            break;
        }
        case PortType::DOUBLE: {
            double number = 0;
            converts = port_value(value, number);
            break;
        }
        case PortType::BOOL: {
            bool flag = false;
            converts = port_value(value, flag);
            break;
        }
        default:
            break;
    }
    return converts ? std::string() : conversion_failure(port, text);
}

py::object typed_literal(const PortDescriptor& port, const std::string& text, const py::object& given) {
    if (given) {
        return typed_value(port, given);
    }
    py::object literal = text_as_python(text);
    if (!literal) {
        throw py::error_already_set();
    }
    if (port.type == PortType::CUSTOM) {
        return call_converter(port, literal);
    }
    return parsed(port.type, literal);
}

py::object typed_value(const PortDescriptor& port, const py::object& value) {
    PyObject* raw = value.ptr();
    switch (port.type) {
        case PortType::OBJECT:
            return value;
        case PortType::STRING:
            return PyUnicode_Check(raw) ? value : py::str(value);
        case PortType::INT:
            if (PyLong_Check(raw)) {
                return PyBool_Check(raw) ? py::int_(raw == Py_True ? 1 : 0) : value;
            }
            if (PyFloat_Check(raw)) {
                const double number = PyFloat_AS_DOUBLE(raw);
                return std::trunc(number) == number && std::fabs(number) < 9.2e18
                           ? py::int_(static_cast<long long>(number))
                           : py::object();
            }
            break;
        case PortType::DOUBLE:
            if (PyFloat_Check(raw)) {
                return value;
            }
            if (PyLong_Check(raw)) {
                const double number = PyLong_AsDouble(raw);
                if (number == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();  // too large for a double
                    return py::object();
                }
                return py::float_(number);
            }
            break;
        case PortType::BOOL:
            if (PyBool_Check(raw)) {
                return value;
            }
            if (PyLong_Check(raw) || PyFloat_Check(raw)) {
                const double number = PyFloat_Check(raw) ? PyFloat_AS_DOUBLE(raw) : PyLong_AsDouble(raw);
                if (number == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                }
                return number == 0.0 || number == 1.0 ? py::bool_(number == 1.0) : py::object();
            }
            break;
        case PortType::CUSTOM:
            return PyUnicode_Check(raw) ? call_converter(port, value) : value;
    }
    return PyUnicode_Check(raw) ? parsed(port.type, value) : py::object();
}

}  // namespace kestrun::core
