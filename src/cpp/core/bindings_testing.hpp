#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::core {

// Adds what tests of trees use: TestNodeConfig, ManualClock and the parser of
// BehaviorTree.CPP's substitution-rule JSON (called once, from the module's
// initialisation, before SequentialEngine is bound).
void bind_testing(pybind11::module_& m);

// The substitution rules a JSON text holds, in BehaviorTree.CPP's format: a list of
// (pattern, replacement), each replacement a registered ID (str) or a TestNodeConfig.
pybind11::list parse_substitution_rules(const std::string& json_text);

}  // namespace kestrun::core
