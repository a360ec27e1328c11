// ThreadEngine as the host sees it: its methods in definition order, their docstrings and
// annotations, and the class made from them.
#include "engine/engine_class.hpp"

#include "engine/engine_function.hpp"
#include "engine_methods.hpp"
#include "fast_paths.hpp"

namespace kestrun::engine {

const char* const kModuleDoc =
    "线程引擎模块\n"
    "\n"
    "实现基于线程的行为树引擎，适用于需要并发处理的场景。\n"
    "每个行为树在独立的线程中运行，以提高执行效率。";

namespace {

const char* const kThreadEngineDoc =
    "线程引擎类\n"
    "\n"
    "使用线程执行行为树操作，每个行为树在独立的线程中运行。";

#define TREE_ID_ARG "    tree_id: 行为树ID\n"

// clang-format off: one method per entry reads better than one field per line
const pyutil::FunctionSpec kThreadEngineMethods[] = {
    {"__init__", "初始化线程引擎\n\nArgs:\n    clock: 手动时钟 (kestrun.testing.ManualClock)，None 为真实时钟",
     {"self", "clock"}, 1, {{"clock", "Optional[ManualClock]"}}, with_runtime<m_init>, 1},
    {"register_action_behavior",
     "注册动作行为\n\nArgs:\n    action_id: 动作ID\n    tick_functor: tick函数\n    ports_list: 端口列表",
     {"self", "action_id", "tick_functor", "ports_list"},
     0,
     {{"action_id", "str"},
      {"tick_functor", "Callable[[TreeNode], NodeStatus]"},
      {"ports_list", "List[Dict[str, str]]"},
      {"return", "None"}},
     with_runtime<m_register_action_behavior>},
    {"register_action_class",
     "注册动作节点类\n\nArgs:\n    action_class: 动作节点类，必须继承自SimpleActionNode\n    action_id: "
     "动作ID，如果为None则使用类名",
     {"self", "action_class", "action_id"},
     1,
     {{"action_class", "Type[SimpleActionNode]"}, {"action_id", "Optional[str]"}, {"return", "None"}},
     with_runtime<m_register_action_class>},
    {"_run_tree",
     "运行行为树线程\n\nArgs:\n" TREE_ID_ARG "    xml_text: XML文本",
     {"self", "tree_id", "xml_text"},
     0,
     {{"tree_id", "str"}, {"xml_text", "str"}, {"return", "None"}},
     with_runtime<m_run_tree>},
    {"_process_command",
     "处理命令\n\nArgs:\n    engine: 行为树引擎\n    command: 命令\n" TREE_ID_ARG "    result: 结果容器",
     {"self", "engine", "command", "tree_id", "result"},
     0,
     {{"engine", "SequentialEngine"},
      {"command", "Dict[str, Any]"},
      {"tree_id", "str"},
      {"result", "List[Any]"},
      {"return", "None"}},
     with_runtime<m_process_command>},
    {"create_tree_from_text",
     "从XML文本创建行为树\n\nArgs:\n    xml_text: XML文本\n    tree_id: 行为树ID，如果为None则自动生成\n\nReturns:\n   "
     " str: 行为树ID",
     {"self", "xml_text", "tree_id"},
     1,
     {{"xml_text", "str"}, {"tree_id", "Optional[str]"}, {"return", "str"}},
     with_runtime<m_create_tree_from_text>},
    {"create_tree_from_file",
     "从XML文件创建行为树\n\nArgs:\n    file_path: XML文件路径\n    tree_id: "
     "行为树ID，如果为None则自动生成\n\nReturns:\n    str: 行为树ID",
     {"self", "file_path", "tree_id"},
     1,
     {{"file_path", "str"}, {"tree_id", "Optional[str]"}, {"return", "str"}},
     with_runtime<m_create_tree_from_file>},
    {"_check_tree_exists",
     "检查行为树是否存在\n\nArgs:\n" TREE_ID_ARG "\nRaises:\n    ValueError: 如果行为树不存在",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "None"}},
     with_runtime<m_check_tree_exists>},
    {"get_tree_ids",
     "获取所有行为树ID\n\nReturns:\n    List[str]: 行为树ID列表",
     {"self"},
     0,
     {{"return", "List[str]"}},
     with_runtime<m_get_tree_ids>},
    {"_send_command",
     "发送命令到行为树线程\n\nArgs:\n" TREE_ID_ARG
     "    command_type: 命令类型\n    params: 命令参数\n\nReturns:\n    Any: 命令执行结果\n\n"
     "Raises:\n    ValueError: 如果行为树不存在\n    RuntimeError: 如果命令执行失败",
     {"self", "tree_id", "command_type", "params"},
     1,
     {{"tree_id", "str"}, {"command_type", "str"}, {"params", "Dict[str, Any]"}, {"return", "Any"}},
     with_runtime<m_send_command>},
    {"_post_command",
     "发送命令到行为树线程而不等待: 回答到来时调用 done((kind, value, cause))",
     {"self", "tree_id", "command_type", "params", "done", "from_worker"},
     1,
     {{"tree_id", "str"}, {"command_type", "str"}, {"params", "Optional[Dict[str, Any]]"},
      {"done", "Callable[[Any], None]"}, {"from_worker", "Optional[int]"}, {"return", "None"}},
     with_runtime<m_post_command>},
    {"_posted_answer",
     "把 _post_command 的回答变成阻塞调用的结果或错误",
     {"self", "tree_id", "command_type", "answer"},
     0,
     {{"tree_id", "str"}, {"command_type", "str"}, {"answer", "Any"}, {"return", "Any"}},
     with_runtime<m_posted_answer>},
    {"tick_once",
     "执行一次行为树tick\n\nArgs:\n" TREE_ID_ARG "\nReturns:\n    NodeStatus: 执行状态",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "NodeStatus"}},
     with_runtime<m_tick_once>},
    {"tick_until_failure",
     "执行行为树直到失败\n\nArgs:\n" TREE_ID_ARG "\nReturns:\n    int: 执行次数",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "int"}},
     with_runtime<m_tick_until_failure>},
    {"tick_until_success",
     "执行行为树直到成功\n\nArgs:\n" TREE_ID_ARG "\nReturns:\n    int: 执行次数",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "int"}},
     with_runtime<m_tick_until_success>},
    {"tick_n_times",
     "执行行为树n次\n\nArgs:\n" TREE_ID_ARG "    n: 执行次数\n\nReturns:\n    List[NodeStatus]: 执行状态列表",
     {"self", "tree_id", "n"},
     0,
     {{"tree_id", "str"}, {"n", "int"}, {"return", "List[NodeStatus]"}},
     with_runtime<m_tick_n_times>},
    {"get_tree_status",
     "获取行为树状态\n\nArgs:\n" TREE_ID_ARG "\nReturns:\n    Dict[str, Any]: 行为树状态",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "Dict[str, Any]"}},
     with_runtime<m_get_tree_status>},
    {"get_blackboard_data",
     "获取黑板数据\n\nArgs:\n" TREE_ID_ARG "    key: 数据键\n\nReturns:\n    Any: 数据值",
     {"self", "tree_id", "key"},
     0,
     {{"tree_id", "str"}, {"key", "str"}, {"return", "Any"}},
     with_runtime<m_get_blackboard_data>},
    {"set_blackboard_data",
     "设置黑板数据\n\nArgs:\n" TREE_ID_ARG "    key: 数据键\n    value: 数据值",
     {"self", "tree_id", "key", "value"},
     0,
     {{"tree_id", "str"}, {"key", "str"}, {"value", "Any"}, {"return", "None"}},
     with_runtime<m_set_blackboard_data>},
    {"get_all_blackboard_data",
     "获取所有黑板数据\n\nArgs:\n" TREE_ID_ARG "\nReturns:\n    Dict[str, Any]: 所有黑板数据",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "Dict[str, Any]"}},
     with_runtime<m_get_all_blackboard_data>},
    {"reset_tree",
     "重置行为树\n\nArgs:\n    tree_id: 行为树ID",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "None"}},
     with_runtime<m_reset_tree>},
    {"stop_tree",
     "停止行为树\n\nArgs:\n    tree_id: 行为树ID",
     {"self", "tree_id"},
     0,
     {{"tree_id", "str"}, {"return", "None"}},
     with_runtime<m_stop_tree>},
    {"stop_all_trees", "停止所有行为树", {"self"}, 0, {{"return", "None"}}, with_runtime<m_stop_all_trees>},
    {"add_substitution_rule",
     "添加替换规则（之后创建的行为树生效）\n\nArgs:\n    pattern: 节点名称、ID 或完整路径的通配符\n"
     "    replacement: 已注册的节点ID，或 TestNodeConfig",
     {"self", "pattern", "replacement"},
     0,
     {{"pattern", "str"}, {"replacement", "Union[str, TestNodeConfig]"}, {"return", "None"}},
     with_runtime<m_add_substitution_rule>},
    {"load_substitution_rules",
     "从 BehaviorTree.CPP 格式的 JSON 文本加载替换规则\n\nArgs:\n    json_text: JSON 文本",
     {"self", "json_text"},
     0,
     {{"json_text", "str"}, {"return", "None"}},
     with_runtime<m_load_substitution_rules>},
    {"clear_substitution_rules", "清除所有替换规则", {"self"}, 0, {{"return", "None"}},
     with_runtime<m_clear_substitution_rules>},
    {"__del__", "析构函数，停止所有行为树", {"self"}, 0, {}, with_runtime<m_teardown>},
};
// clang-format on

}  // namespace

// class ThreadEngine: ... as a class statement would make it: type(name, (object,), ns).
pyutil::Ref define_thread_engine(RuntimeData& rt, PyObject* module_name) {
    pyutil::Ref ns = pyutil::Ref::steal(PyDict_New());
    pyutil::Ref qualname = pyutil::Ref::steal(PyUnicode_FromString("ThreadEngine"));
    pyutil::Ref doc = pyutil::Ref::steal(PyUnicode_FromString(kThreadEngineDoc));
    if (!ns || !qualname || !doc || PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0)
        return {};
    for (const pyutil::FunctionSpec& spec : kThreadEngineMethods) {
        pyutil::Ref method = new_engine_function(rt, spec, "ThreadEngine", module_name);
        if (!method || PyDict_SetItemString(ns.get(), spec.name, method.get()) < 0) return {};
    }
    pyutil::Ref bases = pyutil::Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!bases) return {};
    pyutil::Ref cls = pyutil::Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "ThreadEngine", bases.get(), ns.get()));
    // What an unpatched instance resolves its inner calls to, so they can be done in place.
    if (!cls || !remember_own_methods(rt, cls.get())) return {};
    return cls;
}

}  // namespace kestrun::engine
