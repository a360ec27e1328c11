#include "actions/action_behavior.hpp"

#include <algorithm>
#include <set>

#include "actions/port_types.hpp"
#include "actions/scripting_enums.hpp"
#include "names.hpp"
#include "python_names.hpp"

namespace kestrun::core {

namespace {

std::string required_text(const std::string& where, const py::dict& descriptor, const char* key) {
    if (!descriptor.contains(key)) {
        throw py::value_error(where + ": missing key '" + key + "'");
    }
    py::handle value = descriptor[key];
    if (!py::isinstance<py::str>(value)) {
        throw py::type_error(where + ": '" + key + "' must be a str, got " + type_name_of(value));
    }
    return value.cast<std::string>();
}

bool names_entry(const std::string& value) {
    return value == "{=}" || value == "=" || (value.size() >= 3 && value.front() == '{' && value.back() == '}');
}

void set_default(const std::string& where, PortDescriptor& port, py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        port.default_text = value.cast<std::string>();
    } else if (PyBool_Check(value.ptr())) {
        port.default_text = value.ptr() == Py_True ? "true" : "false";
        port.default_object = py::reinterpret_borrow<py::object>(value);
    } else if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        port.default_text = py::str(value).cast<std::string>();
        port.default_object = py::reinterpret_borrow<py::object>(value);
    } else {
        throw py::type_error(where + ": 'default' must be a str, int, float or bool, got " + type_name_of(value));
    }
    if (port.direction == PortDirection::OUTPUT && !names_entry(port.default_text)) {
        throw py::value_error(where + ": the default of an output port names a blackboard entry ('{key}'), got " +
                              std::string(py::repr(value)));
    }
    port.has_default = true;
    if (port.direction == PortDirection::INPUT && !names_entry(port.default_text)) {
        // A built-in type can tell now whether its default converts; a registered
        // type's converter runs when a tree uses the default.
        const bool converts =
            port.default_object ? static_cast<bool>(typed_value(port, port.default_object)) || converts_in_python(port)
                                : literal_problem(port, port.default_text).empty();
        if (!converts) {
            throw py::value_error(where +
                                  ": the default does not convert: " + conversion_failure(port, port.default_text));
        }
    }
}

PortDescriptor port_from_python(const std::string& action_id, std::size_t index, py::handle item) {
    const std::string where = "action '" + action_id + "', port descriptor #" + std::to_string(index);
    if (!py::isinstance<py::dict>(item)) {
        throw py::type_error(where + " must be a dict, got " + type_name_of(item));
    }
    const auto descriptor = py::reinterpret_borrow<py::dict>(item);
    static const std::set<std::string> known_keys = {"name", "type", "direction", "description", "default"};
    for (auto [key, value] : descriptor) {
        (void)value;
        if (!py::isinstance<py::str>(key) || known_keys.count(key.cast<std::string>()) == 0) {
            throw py::value_error(where + ": unknown key " + std::string(py::repr(key)) +
                                  " (expected name, type, direction, description, default)");
        }
    }

    PortDescriptor port;
    port.name = required_text(where, descriptor, "name");
    if (!is_port_name(port.name)) {
        throw py::value_error(
            where + ": invalid port name '" + port.name +
            "' (a port name starts with a letter, holds no space or any of < > & \" ' / \\ : * ? | ., "
            "and is not 'name' or 'ID')");
    }
    resolve_port_type(where, required_text(where, descriptor, "type"), port);
    const std::string direction = required_text(where, descriptor, "direction");
    if (direction == "input") {
        port.direction = PortDirection::INPUT;
    } else if (direction == "output") {
        port.direction = PortDirection::OUTPUT;
    } else {
        throw py::value_error(where + ": direction must be 'input' or 'output', got '" + direction + "'");
    }
    if (descriptor.contains("description")) {
        port.description = required_text(where, descriptor, "description");
    }
    if (descriptor.contains("default")) {
        set_default(where, port, descriptor["default"]);
    }
    return port;
}

}  // namespace

const PortDescriptor* ActionBehavior::find_port(const std::string& port) const {
    for (const PortDescriptor& candidate : ports) {
        if (candidate.name == port) {
            return &candidate;
        }
    }
    return nullptr;
}

std::vector<PortDescriptor> ports_from_python(const std::string& action_id, py::handle ports_list) {
    if (!py::isinstance<py::list>(ports_list) && !py::isinstance<py::tuple>(ports_list)) {
        throw py::type_error("action '" + action_id + "': ports must be a list of dicts, got " +
                             type_name_of(ports_list));
    }
    std::vector<PortDescriptor> ports;
    std::size_t index = 0;
    for (py::handle item : ports_list) {
        PortDescriptor port = port_from_python(action_id, index++, item);
        for (const PortDescriptor& earlier : ports) {
            if (earlier.name == port.name) {
                throw py::value_error("action '" + action_id + "': port '" + port.name + "' is declared twice");
            }
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

bool is_builtin_element(const std::string& element) {
    static const std::set<std::string> builtins = {
        // Controls.
        "Sequence", "SequenceWithMemory", "ReactiveSequence", "AsyncSequence", "Fallback", "ReactiveFallback",
        "AsyncFallback", "Parallel", "ParallelAll", "IfThenElse", "WhileDoElse", "TryCatch", "Switch2", "Switch3",
        "Switch4", "Switch5", "Switch6",
        // Decorators.
        "Inverter", "ForceSuccess", "ForceFailure", "Repeat", "RetryUntilSuccessful", "KeepRunningUntilFailure",
        "Timeout", "Delay", "RunOnce", "Precondition", "SkipUnlessUpdated", "WaitValueUpdate", "LoopInt", "LoopBool",
        "LoopDouble", "LoopString", "SubTree",
        // Leaves.
        "AlwaysSuccess", "AlwaysFailure", "Script", "ScriptCondition", "SetBlackboard", "UnsetBlackboard", "Sleep",
        "WasEntryUpdated",
        // Structural elements of the format, never node names.
        "root", "BehaviorTree", "TreeNodesModel"};
    return builtins.count(element) != 0;
}

ActionRegistry::ActionRegistry() { add_process_enums(enums_); }

void ActionRegistry::add(const std::string& action_id, py::object functor, py::handle ports_list) {
    if (action_id.empty()) {
        throw py::value_error("action id must not be empty");
    }
    if (is_builtin_element(action_id)) {
        throw py::value_error("action id '" + action_id + "' is the name of a built-in element");
    }
    py::object halt = py::none();
    if (py::isinstance<ClassAction>(functor)) {
        const auto& class_action = functor.cast<const ClassAction&>();
        py::object tick = class_action.tick;  // copied before the wrapper may go
        halt = class_action.halt;
        functor = std::move(tick);
    } else {
        halt = py::getattr(functor, "halt", py::none());
    }
    if (!PyCallable_Check(functor.ptr())) {
        throw py::type_error("action '" + action_id + "': functor must be callable, got " + type_name_of(functor));
    }
    auto behavior = std::make_shared<ActionBehavior>();
    behavior->id = action_id;
    if (!halt.is_none()) {
        if (!PyCallable_Check(halt.ptr())) {
            throw py::type_error("action '" + action_id + "': the functor's halt attribute must be callable, got " +
                                 type_name_of(halt));
        }
        behavior->halt = std::move(halt);
    }
    behavior->functor = std::move(functor);
    behavior->ports = ports_from_python(action_id, ports_list);
    behaviors_[action_id] = std::move(behavior);
    refused_.erase(action_id);
}

void ActionRegistry::add_refused(const std::string& action_id, std::string why) {
    behaviors_.erase(action_id);
    refused_[action_id] = std::move(why);
}

void ActionRegistry::add_enum(const std::string& name, long long value) {
    check_enum_name(name);
    const auto [found, added] = enums_.emplace(name, value);
    if (!added && found->second != value) {
        throw py::value_error("scripting enum '" + name + "' is already registered with the value " +
                              std::to_string(found->second) + ", not " + std::to_string(value));
    }
}

ActionBehaviorPtr ActionRegistry::find(const std::string& action_id) const {
    auto found = behaviors_.find(action_id);
    return found == behaviors_.end() ? nullptr : found->second;
}

}  // namespace kestrun::core
