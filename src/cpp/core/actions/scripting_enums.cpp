#include "actions/scripting_enums.hpp"

#include <algorithm>

#include "python_names.hpp"

namespace kestrun::core {

namespace {

py::dict registry_dict() {
    py::object registry = py::module_::import("kestrun._core").attr(kScriptingEnumsAttribute);
    if (!PyDict_Check(registry.ptr())) {
        throw py::type_error(std::string("kestrun._core.") + kScriptingEnumsAttribute + " must be a dict, got " +
                             type_name_of(registry));
    }
    return py::reinterpret_borrow<py::dict>(registry);
}

// The value `name` holds in `registry`, checked against `value`; false when it holds none.
bool check_clash(const py::dict& registry, const std::string& name, long long value) {
    PyObject* held = PyDict_GetItemString(registry.ptr(), name.c_str());  // borrowed
    if (held == nullptr) {
        return false;
    }
    const long long before = py::cast<long long>(py::handle(held));
    if (before != value) {
        throw py::value_error("scripting enum '" + name + "' is already registered with the value " +
                              std::to_string(before) + ", not " + std::to_string(value));
    }
    return true;
}

}  // namespace

void check_enum_name(const std::string& name) {
    const bool identifier =
        !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
        std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    if (!identifier || name == "true" || name == "false") {
        throw py::value_error("scripting enum name '" + name + "' is not a name scripts can use");
    }
}

std::vector<std::pair<std::string, long long>> enum_members(py::handle enum_type, const char* operation) {
    if (!py::hasattr(enum_type, "__members__")) {
        throw py::type_error(std::string(operation) + ": expected an enum class, got " + type_name_of(enum_type));
    }
    std::vector<std::pair<std::string, long long>> members;
    for (auto [name, member] : py::dict(enum_type.attr("__members__"))) {
        py::object value = member.attr("value");
        if (!PyLong_Check(value.ptr())) {
            throw py::type_error(std::string(operation) + ": member " + std::string(py::str(name)) +
                                 " has a value of type " + type_name_of(value) + ", not an int");
        }
        members.emplace_back(name.cast<std::string>(), value.cast<long long>());
    }
    return members;
}

void register_process_enum(const std::string& name, long long value) {
    check_enum_name(name);
    py::dict registry = registry_dict();
    if (!check_clash(registry, name, value)) {
        registry[py::str(name)] = py::int_(value);
    }
}

void register_process_enums(py::handle enum_type) {
    const auto members = enum_members(enum_type, "register_scripting_enums");
    py::dict registry = registry_dict();
    for (const auto& [name, value] : members) {
        check_enum_name(name);
        check_clash(registry, name, value);
    }
    for (const auto& [name, value] : members) {
        registry[py::str(name)] = py::int_(value);
    }
}

py::dict process_enums() {
    PyObject* copy = PyDict_Copy(registry_dict().ptr());
    if (copy == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(copy);
}

void add_process_enums(script::EnumTable& table) {
    for (auto [name, value] : registry_dict()) {
        table.emplace(name.cast<std::string>(), value.cast<long long>());
    }
}

}  // namespace kestrun::core
