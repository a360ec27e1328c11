// The Python face of the behaviour-tree core: kestrun._core.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include "actions/action_node.hpp"
#include "bindings_actions.hpp"
#include "bindings_testing.hpp"
#include "load/xml_loader.hpp"
#include "node_status.hpp"
#include "observe/observed_trees.hpp"
#include "observe/status_sampler.hpp"
#include "observe/tree_observer.hpp"
#include "observe/wrapped_action_calls.hpp"
#include "sequential_engine.hpp"
#include "signal_poll.hpp"
#include "status_objects.hpp"

namespace py = pybind11;
using namespace kestrun::core;

namespace {

// The toolkit's factory registers node types; here the engine does that, so the
// factory only has to exist for code that constructs one.
struct BehaviorTreeFactory {};

// Base class of Python action classes. Deliberately empty: each subclass brings
// its own `ports` list and `tick`, so none can inherit another's by accident.
struct SimpleActionNode {};

// The engine's contract as Python's help() shows it. It is attached to the class, and the method
// bindings below add no text beyond the signatures pybind11 generates, so a change in what a
// method does has to be described here too. The raw string keeps line breaks and quotes as typed,
// and its doc delimiter means that a closing bracket followed by a quote would not end it early.
constexpr const char* kEngineDoc = R"doc(One behaviour tree and the actions it may use.

Used by one thread at a time (there is no lock inside); engines of different trees
tick in parallel on different threads. A tree with Python actions (or other nodes
that touch Python values) is ticked with the GIL held from the start of a tick to
its end, so other threads get it at the interpreter's switch interval as they would
against plain Python code; a tree of native nodes only lets the GIL go for loops of
ticks and for large trees.
Every operation except register_action_behavior and create_tree_from_text raises
RuntimeError when no tree is loaded.

register_action_behavior(action_id, functor, ports_list)
    Makes action_id usable as an element name. ports_list holds dicts with keys
    "name", "type" ("string", "object", "int", "double" or "float", "bool", or a
    type given to kestrun.core.register_port_type: what TreeNode.getInput converts
    to), "direction" ("input" or "output") and optionally "description" and
    "default". The tree calls functor(tree_node) on every tick of
    such a node; it must return a NodeStatus other than IDLE (RUNNING for an
    action that goes on: it is ticked again, and tick loops come back to it within
    10 ms, or at once after tree_node.emitWakeUpSignal()), or an awaitable (an
    async def functor): it runs on the process's event loop thread, the node is
    RUNNING until it ends, its end wakes the tree, and what it returns is the
    node's next status; halting the node cancels it. When the functor has a
    callable attribute `halt` (a method of a callable object, or an attribute set
    on a function), a RUNNING node of the action that is halted (a reactive parent
    preempting it, a Timeout, reset_tree) calls functor.halt(tree_node).
    Registering an id again replaces it for trees loaded afterwards.
register_scripting_enum(name, value) / register_scripting_enums(enum_class)
    Names scripts read as integer constants (an enum class gives every member),
    for trees loaded afterwards. A name registered again must keep its value.
create_tree_from_text(xml)
    Loads a BehaviorTree.CPP format 4 description (a str; bytes raise TypeError,
    since the encoding they declare is not honoured) and makes it this engine's
    tree, with a new blackboard. Raises TreeLoadError (a RuntimeError) naming the
    line and the element of anything it cannot load; the previous tree then stays.
    The tree is built with the GIL let go, so other threads run meanwhile; while
    it loads, this engine refuses ticks, loads and registrations.
    A relative <include path="..."/> resolves against the working directory.
create_tree_from_file(path)
    The same for a UTF-8 file, whose relative includes resolve against its folder.
tick_once() -> NodeStatus
    BehaviorTree.CPP's tickOnce: ticks the root, and again at once for as long as
    it is RUNNING and a node asked for a wake-up during the tick (an async control
    or Repeat handing back control, an expired timer, emitWakeUpSignal()). It never
    waits: Sleep, Delay and Timeout are timers their nodes watch.
tick_until_success() / tick_until_failure() -> int
    Ticks until the root returns SUCCESS / FAILURE; returns the number of root
    ticks. While the tree is RUNNING the loop sleeps, the GIL let go, until the
    next timer is due or a wake-up comes, and at most 10 ms while a Python action
    (or another node that is only polled) runs; Ctrl-C reaches it.
tick_n_times(n) -> list[NodeStatus]
    n beyond 100,000,000 raises ValueError before anything is ticked.
    An exception raised while ticking (for instance by a functor) propagates
    unchanged, after every node is reset to IDLE (the blackboard is kept).
get_tree_status() -> dict, a new one on every call, with exactly these keys:
    "tree_name"   the ID of the main BehaviorTree
    "status"      the root node's NodeStatus
    "tick_count"  ticks of the root since the tree was loaded (int)
    "nodes"       list of dicts, depth-first pre-order (subtrees expanded), each
                  with "name" (its name attribute, else its node ID; a SubTree's is the tree's ID),
                  "type" (element name or action id) and "status" (NodeStatus)
get_blackboard_data(key)
    The object stored under key in the main tree's blackboard, or None.
set_blackboard_data(key, value)
    Stores value itself (no copy) under key.
get_all_blackboard_data() -> dict
    A new dict of every written key of the main tree's blackboard.
reset_tree()
    Halts every node back to IDLE and forgets node memory (SequenceWithMemory,
    Repeat counts, ...); the blackboard is kept.
interrupt()
    May be called from any thread, also while another thread runs a tick loop
    (tick_until_success, tick_until_failure, tick_n_times) on this engine: the
    loop ends after the tick in progress by raising TreeInterrupted (a
    RuntimeError), leaving the tree as that tick left it. The request stays:
    every later loop ends the same way after at most one tick, until
    clear_interrupt(). tick_once is not a loop and ignores it.
clear_interrupt()
    Withdraws interrupt(); loops run to their end again.
)doc";

}  // namespace

// The core's state is per process: it is not imported into a sub-interpreter. pybind11's
// own PyInit takes the GIL through PyGILState_Ensure, which there waits for ever (3.11), so
// ours refuses first; 3.13 runs PyInit in the main interpreter, so the module's body refuses too.
constexpr const char* kNoSubInterpreters = "module kestrun._core does not support loading in subinterpreters";
extern "C" PYBIND11_EXPORT PyObject* pybind11_PyInit__core();
extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, kNoSubInterpreters);
        return nullptr;
    }
    return pybind11_PyInit__core();
}
#define PyInit__core pybind11_PyInit__core
PYBIND11_MODULE(_core, m) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw py::import_error(kNoSubInterpreters);
    }
    m.doc() = "The behaviour-tree core: BehaviorTree.CPP format 4 trees loaded and ticked in C++.";

    py::native_enum<NodeStatus>(m, "NodeStatus", "enum.Enum", "The result of ticking a node.")
        .value("IDLE", NodeStatus::IDLE)
        .value("RUNNING", NodeStatus::RUNNING)
        .value("SUCCESS", NodeStatus::SUCCESS)
        .value("FAILURE", NodeStatus::FAILURE)
        .value("SKIPPED", NodeStatus::SKIPPED)
        .finalize();
    StatusObjects::initialise(m.attr("NodeStatus"));
    SignalPoll::initialise();

    py::register_exception<TreeLoadError>(m, "TreeLoadError", PyExc_RuntimeError);
    py::register_exception<TreeInterrupted>(m, "TreeInterrupted", PyExc_RuntimeError);

    py::class_<BehaviorTreeFactory>(m, "BehaviorTreeFactory", "Kept for code that constructs one; holds nothing.")
        .def(py::init<>());

    py::class_<SimpleActionNode>(m, "SimpleActionNode",
                                 "Base class of action classes: a subclass sets `ports` (a list of port "
                                 "descriptor dicts) and `tick` (a staticmethod taking the TreeNode).")
        .def(py::init<>());
    bind_actions(m);  // the process-wide registries, ClassAction
    bind_testing(m);  // TestNodeConfig, ManualClock, the substitution-rule JSON

    py::class_<TreeNodeHandle>(m, "TreeNode",
                               "What an action's tick functor receives: its node's ports and name. "
                               "The same object is passed on every tick of that node.")
        .def("getInput", &TreeNodeHandle::get_input, py::arg("port"), py::pos_only(), kGetInputDoc)
        .def("getInputString", &TreeNodeHandle::get_input_string, py::arg("port"), py::pos_only(),
             "The port's value as a str: a literal, or the blackboard object converted with str().")
        .def("getInputObject", &TreeNodeHandle::get_input_object, py::arg("port"), py::pos_only(),
             "The port's value: the blackboard object itself for a {key} port, else the literal str.")
        .def("setOutput", &TreeNodeHandle::set_output, py::arg("port"), py::arg("value"), py::pos_only(),
             "Stores value itself in the blackboard entry the output port refers to.")
        .def_property_readonly("name", &TreeNodeHandle::name, "The node's name attribute, else its element name.")
        .def_property_readonly("status", &TreeNodeHandle::status,
                               "The node's status as its tree sees it: during a tick, what the node returned "
                               "last time (IDLE on the tick that starts it, RUNNING while it runs).")
        .def("emitWakeUpSignal", &TreeNodeHandle::emit_wake_up,
             "Asks for the tree to be ticked again at once: a tick loop sleeping between ticks wakes, and a "
             "tick in progress is followed by another before tick_once returns. Any thread may call it, "
             "also after the tree is gone.")
        .def("__repr__", [](const TreeNodeHandle& handle) { return "<TreeNode '" + handle.name() + "'>"; });

    py::class_<SequentialEngine>(m, "SequentialEngine", kEngineDoc)
        .def(py::init<std::shared_ptr<ManualClock>>(), py::kw_only(), py::arg("clock") = nullptr)
        .def_property_readonly("clock", &SequentialEngine::clock, "The manual clock its timers read, or None.")
        .def("add_substitution_rule", &SequentialEngine::add_substitution_rule, py::arg("pattern"),
             py::arg("replacement"),
             "Trees loaded from now on make every node that pattern matches (its name, its ID, or a wildcard "
             "on its full path) as replacement says: a registered ID, or a TestNodeConfig (copied now).")
        .def(
            "load_substitution_rules",
            [](SequentialEngine& engine, const std::string& json_text) {
                const py::list rules = parse_substitution_rules(json_text);  // all or none
                for (const py::handle rule : rules) {
                    engine.add_substitution_rule(rule[py::int_(0)].cast<std::string>(), rule[py::int_(1)]);
                }
            },
            py::arg("json_text"), py::pos_only(),
            "Adds the rules of a JSON text in BehaviorTree.CPP's format (\"TestNodeConfigs\", "
            "\"SubstitutionRules\"; async_delay in milliseconds).")
        .def_static("parse_substitution_rules", &parse_substitution_rules, py::arg("json_text"), py::pos_only(),
                    "The (pattern, replacement) pairs load_substitution_rules would add.")
        .def("clear_substitution_rules", &SequentialEngine::clear_substitution_rules,
             "Forgets every substitution rule (trees loaded already keep their nodes).")
        .def("register_action_behavior", &SequentialEngine::register_action_behavior, py::arg("action_id"),
             py::arg("functor"), py::arg("ports_list"), py::pos_only())
        .def("register_refused_action", &SequentialEngine::register_refused_action, py::arg("action_id"),
             py::arg("error"), py::pos_only(), kRegisterRefusedActionDoc)
        .def("register_scripting_enum", &SequentialEngine::register_scripting_enum, py::arg("name"), py::arg("value"),
             py::pos_only())
        .def("register_scripting_enums", &SequentialEngine::register_scripting_enums, py::arg("enum_type"),
             py::pos_only())
        .def("create_tree_from_text", &SequentialEngine::create_tree_from_text, py::arg("xml"), py::pos_only())
        .def("create_tree_from_file", &SequentialEngine::create_tree_from_file, py::arg("path"), py::pos_only())
        .def("tick_once", &SequentialEngine::tick_once)
        .def("tick_until_success", [](SequentialEngine& engine) { return engine.tick_until(NodeStatus::SUCCESS); })
        .def("tick_until_failure", [](SequentialEngine& engine) { return engine.tick_until(NodeStatus::FAILURE); })
        .def("tick_n_times", &SequentialEngine::tick_n_times, py::arg("n"), py::pos_only())
        .def("get_tree_status", &SequentialEngine::get_tree_status)
        .def("get_blackboard_data", &SequentialEngine::get_blackboard_data, py::arg("key"), py::pos_only())
        .def("set_blackboard_data", &SequentialEngine::set_blackboard_data, py::arg("key"), py::arg("value"),
             py::pos_only())
        .def("get_all_blackboard_data", &SequentialEngine::get_all_blackboard_data)
        .def("reset_tree", &SequentialEngine::reset_tree)
        .def("interrupt", &SequentialEngine::interrupt)
        .def("clear_interrupt", &SequentialEngine::clear_interrupt)
        .def("observer", &SequentialEngine::observer,
             "A TreeObserver of the loaded tree: any thread may read it at any time, without waiting for a tick.")
        .def("_release_breakpoints", &SequentialEngine::release_breakpoints,
             "From any thread, when the tree's stop begins: a node paused at a breakpoint goes on, and none "
             "pauses again.")
        .def("_watch_as", &SequentialEngine::watch_as, py::arg("owner"), py::arg("tree_id"), py::pos_only(),
             "Lists the tree in watched_trees() as owner's (held weakly) tree tree_id.");

    bind_observation(m);
    bind_wrapped_action_calls(m);
    bind_status_sampler(m);
    observed_trees::bind(m);
}
