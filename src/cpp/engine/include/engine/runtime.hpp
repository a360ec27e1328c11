// What every function of the module shares: the module's namespace (where bound names
// are looked up at the moment they are used, as a Python module's globals are), the
// module's own helper types, and interned names. One runtime per module object; the
// functions, worker entries and class hold it, so the module itself keeps no state.
#pragma once
#include <Python.h>

#include <memory>
#include <unordered_map>

#include "engine/behaviour_tree_core.hpp"
#include "pyutil/py_ref.hpp"

namespace kestrun::blocking {
class GilTurns;
class CpuCrowding;
}  // namespace kestrun::blocking

namespace kestrun::engine {

struct TreeState;

// Names the engine uses, interned once. X(member, text).
// clang-format off
#define KESTRUN_ENGINE_NAMES(X)                               \
    X(threading, "threading")                                 \
    X(Thread, "Thread")                                       \
    X(target, "target")                                       \
    X(args, "args")                                           \
    X(daemon, "daemon")                                       \
    X(start, "start")                                         \
    X(join, "join")                                           \
    X(error, "error")                                         \
    X(SequentialEngine, "SequentialEngine")                   \
    X(SimpleActionNode, "SimpleActionNode")                   \
    X(BehaviorTreeFactory, "BehaviorTreeFactory")             \
    X(NodeStatus, "NodeStatus")                               \
    X(trees, "trees")                                         \
    X(action_registrations, "action_registrations")           \
    X(substitution_rules, "substitution_rules")               \
    X(clock, "clock")                                         \
    X(add_substitution_rule, "add_substitution_rule")         \
    X(parse_substitution_rules, "parse_substitution_rules")   \
    X(factory, "factory")                                     \
    X(cond, "cond")                                           \
    X(command, "command")                                     \
    X(result, "result")                                       \
    X(thread, "thread")                                       \
    X(type, "type")                                           \
    X(params, "params")                                       \
    X(n, "n")                                                 \
    X(key, "key")                                             \
    X(value, "value")                                         \
    X(get, "get")                                             \
    X(append, "append")                                       \
    X(dunder_name, "__name__")                                \
    X(tick, "tick")                                           \
    X(ports, "ports")                                         \
    X(open, "open")                                           \
    X(read, "read")                                           \
    X(close, "close")                                         \
    X(encoding, "encoding")                                   \
    X(utf_8, "utf-8")                                         \
    X(main, "__main__")                                       \
    X(stop, "stop")                                           \
    X(cmd_tick_once, "tick_once")                             \
    X(cmd_tick_until_failure, "tick_until_failure")           \
    X(cmd_tick_until_success, "tick_until_success")           \
    X(cmd_tick_n_times, "tick_n_times")                       \
    X(cmd_get_status, "get_status")                           \
    X(cmd_get_blackboard_data, "get_blackboard_data")         \
    X(cmd_set_blackboard_data, "set_blackboard_data")         \
    X(cmd_get_all_blackboard_data, "get_all_blackboard_data") \
    X(cmd_reset, "reset")                                     \
    X(m_send_command, "_send_command")                        \
    X(m_post_command, "_post_command")                        \
    X(m_check_tree_exists, "_check_tree_exists")              \
    X(m_stop_tree, "stop_tree")                               \
    X(m_stop_all_trees, "stop_all_trees")                     \
    X(m_register_action_behavior, "register_action_behavior") \
    X(m_create_tree_from_text, "create_tree_from_text")       \
    X(m_process_command, "_process_command")                  \
    X(m_run_tree, "_run_tree")                                \
    X(nodes, "nodes")                                         \
    X(m_get_tree_status, "get_tree_status")                   \
    X(m_reset_tree, "reset_tree")                             \
    X(not_held, "not_held")                                   \
    X(gone, "gone")
// clang-format on

struct Names {
#define KESTRUN_DECLARE_NAME(member, text) pyutil::Ref member;
    KESTRUN_ENGINE_NAMES(KESTRUN_DECLARE_NAME)
#undef KESTRUN_DECLARE_NAME
    pyutil::Ref kw_thread;  // ("target", "args", "daemon")
    pyutil::Ref kw_open;    // ("encoding",)
    pyutil::Ref one;        // the int 1, the default of "n"
    bool init();
};

// Look-ups a command can skip while their answers stand (engine-internal).
struct FastPaths;
struct GilTurnsDeleter {
    void operator()(blocking::GilTurns* turns) const noexcept;
};

struct CpuCrowdingDeleter {
    void operator()(blocking::CpuCrowding* crowding) const noexcept;
};

struct FastPathsDeleter {
    void operator()(FastPaths* fast) const noexcept;
};

struct RuntimeData {
    PyObject* owner = nullptr;  // the runtime object holding this (borrowed: it owns us)
    pyutil::Ref globals;        // the module's namespace
    pyutil::Ref function_type;
    pyutil::Ref condition_type;
    std::unique_ptr<blocking::GilTurns, GilTurnsDeleter> gil_turns;  // where every tree's threads line up for the GIL
    // Whether the trees' busy threads leave a CPU to spare (their waits spin freely only then).
    std::unique_ptr<blocking::CpuCrowding, CpuCrowdingDeleter> cpu_crowding;
    pyutil::Ref worker_entry_type;
    // logger.info(message) and logger.error(message) as functions of the module's own
    // namespace, one pair per operation that logs, named after it (operation name ->
    // function): loguru takes a record's name, function and line from the frame that logs,
    // so our lines carry the module's name and the operation wherever they come from.
    pyutil::Ref log_info, log_error;  // the pattern each operation's pair is made from
    pyutil::Ref log_info_by_operation, log_error_by_operation;
    Names names;
    CoreNames core;
    // Every tree state alive (what a forked child must mark as having no worker), and
    // which thread serves which tree, by thread id. Both changed with the GIL held.
    TreeState* live_trees = nullptr;
    std::unordered_map<unsigned long, TreeState*> workers;
    // The last thread found to be no worker: a caller that sends again is known at a
    // glance. Forgotten when a worker is entered (thread ids are reused).
    unsigned long plain_thread = 0;
    // The thread running the event loop of async actions (0: none yet), and that loop's
    // map of workers with awaitables running there (kestrun.nodes._async_actions).
    unsigned long event_loop_thread = 0;
    pyutil::Ref event_loop_awaiting;
    std::unique_ptr<FastPaths, FastPathsDeleter> fast;
};

struct RuntimeObject {
    PyObject_HEAD RuntimeData* data;
};

inline RuntimeData& runtime_data(PyObject* runtime) { return *reinterpret_cast<RuntimeObject*>(runtime)->data; }

// A name bound in the module's namespace, looked up now; null with NameError when absent.
pyutil::Ref global(RuntimeData& rt, PyObject* name);

}  // namespace kestrun::engine
