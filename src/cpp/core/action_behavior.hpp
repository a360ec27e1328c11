#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

namespace kestrun_core {

namespace py = pybind11;

enum class PortDirection { INPUT, OUTPUT };
// Informational: either kind of port carries any Python object.
enum class PortType { STRING, OBJECT };

struct PortDescriptor {
  std::string name;
  PortType type;
  PortDirection direction;
  std::string description;
  // Used where the tree description leaves the port out: "{key}" (or "{=}")
  // names an entry, anything else is a literal. A default given as a Python
  // object other than str is that literal itself; its text is str() of it.
  bool has_default = false;
  std::string default_text;
  py::object default_object;
};

// What a registered action id stands for: the caller's functor object and its ports.
struct ActionBehavior {
  std::string id;
  py::object functor;
  std::vector<PortDescriptor> ports;

  const PortDescriptor* find_port(const std::string& port) const;
};

using ActionBehaviorPtr = std::shared_ptr<const ActionBehavior>;

// Validates and converts a Python list of port descriptor dicts; raises
// TypeError / ValueError naming the action and the offending descriptor.
std::vector<PortDescriptor> ports_from_python(const std::string& action_id, py::handle ports_list);

// The actions one engine knows. Trees keep the behaviour they were loaded with,
// so re-registering an id affects only trees loaded afterwards.
class ActionRegistry {
 public:
  void add(const std::string& action_id, py::object functor, py::handle ports_list);
  // Null for an id that was never registered.
  ActionBehaviorPtr find(const std::string& action_id) const;

 private:
  std::unordered_map<std::string, ActionBehaviorPtr> behaviors_;
};

bool is_builtin_element(const std::string& element);

}  // namespace kestrun_core
