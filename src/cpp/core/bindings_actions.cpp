// The part of kestrun._core that concerns actions: the process-wide scripting enums
// and port types, ClassAction.
#include "bindings_actions.hpp"

#include "actions/action_behavior.hpp"
#include "actions/port_types.hpp"
#include "actions/scripting_enums.hpp"

namespace kestrun::core {

void bind_actions(py::module_& m) {
    m.attr(kScriptingEnumsAttribute) = py::dict();
    m.def("register_scripting_enum", &register_process_enum, py::arg("name"), py::arg("value"), py::pos_only(),
          "Makes name an integer constant of the scripts of every engine made afterwards (ThreadEngine and "
          "RayEngine trees created afterwards included). A name registered again must keep its value.");
    m.def("register_scripting_enums", &register_process_enums, py::arg("enum_type"), py::pos_only(),
          "register_scripting_enum for every member of an enum class (all of them, or none when one clashes).");
    m.def("scripting_enums", &process_enums, "A new dict, name -> value, of the process-wide scripting enums.");

    m.attr(kPortTypesAttribute) = py::dict();
    m.def("register_port_type", &register_port_type, py::arg("name"), py::arg("from_text"), py::pos_only(),
          "Makes name a port type of the actions registered afterwards: TreeNode.getInput converts a literal of "
          "such a port, and a str on the blackboard, with from_text(text); any other value passes as it is. A "
          "literal that does not convert (from_text raises) fails its tree's load.");
    py::class_<ClassAction>(m, "ClassAction",
                            "What an action class with a halt is registered as: ticked with tick(tree_node), "
                            "halted with halt(tree_node).")
        .def(py::init([](py::object tick, py::object halt) { return ClassAction{std::move(tick), std::move(halt)}; }),
             py::arg("tick"), py::arg("halt"))
        .def(
            "__call__", [](const ClassAction& action, py::object node) { return action.tick(node); }, py::arg("node"),
            py::pos_only())
        .def_readonly("tick", &ClassAction::tick)
        .def_readonly("halt", &ClassAction::halt)
        .def(py::pickle([](const ClassAction& action) { return py::make_tuple(action.tick, action.halt); },
                        [](const py::tuple& state) {
                            if (state.size() != 2) {
                                throw py::value_error("ClassAction: expected the state (tick, halt)");
                            }
                            return ClassAction{state[0], state[1]};
                        }));
}

}  // namespace kestrun::core
