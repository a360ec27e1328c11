// Building an action class from C++ the way a class statement builds one.
#pragma once
#include <initializer_list>

#include "engine/engine_function.hpp"

namespace kestrun::demo::agent_nodes {

struct PortSpec {
    const char* name;
    const char* type;
    const char* direction;
};

// class <name>(SimpleActionNode): [doc]; ports = [...]; tick = staticmethod(<tick>)
pyutil::Ref define_action_class(engine::RuntimeData& rt, const char* name, const char* doc,
                                std::initializer_list<PortSpec> ports, const pyutil::FunctionSpec& tick);

// A port name as a Python string, for the node calls of a tick.
inline pyutil::Ref port(const char* name) { return pyutil::Ref::steal(PyUnicode_FromString(name)); }

}  // namespace kestrun::demo::agent_nodes
