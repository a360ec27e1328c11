#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

#include "actions/port_descriptor.hpp"
#include "script/program.hpp"

namespace kestrun::core {

namespace py = pybind11;

// What a registered action id stands for: the caller's functor object and its ports.
// `halt` is the functor's own `halt` attribute when it has a callable one (a method
// of a callable object, or an attribute set on a function): a RUNNING node of this
// action that is halted calls it with the node's TreeNode.
struct ActionBehavior {
    std::string id;
    py::object functor;
    py::object halt;  // null when the functor has none
    std::vector<PortDescriptor> ports;

    const PortDescriptor* find_port(const std::string& port) const;
};

using ActionBehaviorPtr = std::shared_ptr<const ActionBehavior>;

// What a registered action class that has a `halt` is registered as (Python name:
// ClassAction): registering it makes `tick` the functor and `halt` its halt, so ticks
// call `tick` directly. Calling it calls `tick`.
struct ClassAction {
    py::object tick;
    py::object halt;
};

// Validates and converts a Python list of port descriptor dicts; raises
// TypeError / ValueError naming the action and the offending descriptor.
std::vector<PortDescriptor> ports_from_python(const std::string& action_id, py::handle ports_list);

// The actions one engine knows. Trees keep the behaviour they were loaded with,
// so re-registering an id affects only trees loaded afterwards.
class ActionRegistry {
public:
    // Starts with the process-wide scripting enums (scripting_enums.hpp); the GIL held.
    ActionRegistry();

    void add(const std::string& action_id, py::object functor, py::handle ports_list);
    // Null for an id that was never registered.
    ActionBehaviorPtr find(const std::string& action_id) const;
    const std::unordered_map<std::string, ActionBehaviorPtr>& behaviors() const { return behaviors_; }

    // An id whose registration was refused elsewhere (by the engine of a ThreadEngine
    // tree, which registers what its engine was given): a tree using it fails to load
    // with `why`, other trees are not affected. Registering the id again replaces it.
    void add_refused(const std::string& action_id, std::string why);
    // Why a tree may not use `element`, or null when it may.
    const std::string* refusal(const std::string& element) const {
        if (refused_.empty()) {
            return nullptr;  // the usual case: no look-up per node
        }
        const auto found = refused_.find(element);
        return found == refused_.end() ? nullptr : &found->second;
    }

    // A name scripts read as an integer constant (BehaviorTree.CPP's registerScriptingEnum);
    // registering a name again with another value is an error, as there.
    void add_enum(const std::string& name, long long value);
    const script::EnumTable& enums() const { return enums_; }

private:
    std::unordered_map<std::string, ActionBehaviorPtr> behaviors_;
    std::unordered_map<std::string, std::string> refused_;
    script::EnumTable enums_;
};

bool is_builtin_element(const std::string& element);

}  // namespace kestrun::core
