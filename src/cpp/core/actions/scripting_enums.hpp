#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "script/program.hpp"

namespace kestrun::core {

namespace py = pybind11;

// The scripting enums of the whole process: names scripts read as integer constants
// in every engine made after they were registered (an engine of a ThreadEngine tree
// is made when the tree is created). They live in the module's namespace, as the dict
// kestrun._core._scripting_enums (name -> int), so that nothing outside it holds state.
// Every function here is called with the GIL held.

// The module attribute that holds them.
constexpr const char* kScriptingEnumsAttribute = "_scripting_enums";

// Raises ValueError when `name` is not a name scripts can use.
void check_enum_name(const std::string& name);
// The members of an enum class as (name, int value) pairs; TypeError naming `operation`
// for anything else, or a member whose value is not an integer.
std::vector<std::pair<std::string, long long>> enum_members(py::handle enum_type, const char* operation);

// A name registered again must keep its value, as in BehaviorTree.CPP.
void register_process_enum(const std::string& name, long long value);
// All members or none: a clash leaves the registry as it was.
void register_process_enums(py::handle enum_type);
// A new dict, name -> int, of every process-wide enum.
py::dict process_enums();
// Copies every process-wide enum into `table` (where names are not taken yet).
void add_process_enums(script::EnumTable& table);

}  // namespace kestrun::core
