"""What importing the module binds, and the class surface the host sees."""

import ctypes
import importlib.util
import inspect
import shutil
import subprocess
import sys
import types
import typing

import loguru
import pytest

import kestrun.core
import kestrun.engine.sequential_engine
import kestrun.engine.thread_engine as te
import kestrun.nodes.action_node

from .helpers import SUBPROCESS_TIMEOUT, run_python

MODULE = "kestrun.engine.thread_engine"
BOUND = ["threading", "Any", "Dict", "List", "Optional", "Type", "Callable", "logger",
         "BehaviorTreeFactory", "NodeStatus", "TreeNode", "SimpleActionNode", "SequentialEngine",
         "ThreadEngine"]
DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}

# name, parameters as (name, annotation, has the default None: True, or "kw" when keyword-only), declared result
METHODS = [
    ("__init__", [("clock", "Optional[ManualClock]", "kw")], None),
    ("register_action_behavior", [("action_id", "str", False),
                                  ("tick_functor", "Callable[[TreeNode], NodeStatus]", False),
                                  ("ports_list", "List[Dict[str, str]]", False)], "None"),
    ("register_action_class", [("action_class", "Type[SimpleActionNode]", False),
                               ("action_id", "Optional[str]", True)], "None"),
    ("_run_tree", [("tree_id", "str", False), ("xml_text", "str", False)], "None"),
    ("_process_command", [("engine", "SequentialEngine", False), ("command", "Dict[str, Any]", False),
                          ("tree_id", "str", False), ("result", "List[Any]", False)], "None"),
    ("create_tree_from_text", [("xml_text", "str", False), ("tree_id", "Optional[str]", True)], "str"),
    ("create_tree_from_file", [("file_path", "str", False), ("tree_id", "Optional[str]", True)], "str"),
    ("_check_tree_exists", [("tree_id", "str", False)], "None"),
    ("get_tree_ids", [], "List[str]"),
    ("_send_command", [("tree_id", "str", False), ("command_type", "str", False),
                       ("params", "Dict[str, Any]", True)], "Any"),
    # kestrun.aio's: a command posted without waiting, and its answer as the operation's own.
    ("_post_command", [("tree_id", "str", False), ("command_type", "str", False),
                       ("params", "Optional[Dict[str, Any]]", False), ("done", "Callable[[Any], None]", False),
                       ("from_worker", "Optional[int]", True)], "None"),
    ("_posted_answer", [("tree_id", "str", False), ("command_type", "str", False),
                        ("answer", "Any", False)], "Any"),
    ("tick_once", [("tree_id", "str", False)], "NodeStatus"),
    ("tick_until_failure", [("tree_id", "str", False)], "int"),
    ("tick_until_success", [("tree_id", "str", False)], "int"),
    ("tick_n_times", [("tree_id", "str", False), ("n", "int", False)], "List[NodeStatus]"),
    ("get_tree_status", [("tree_id", "str", False)], "Dict[str, Any]"),
    ("get_blackboard_data", [("tree_id", "str", False), ("key", "str", False)], "Any"),
    ("set_blackboard_data", [("tree_id", "str", False), ("key", "str", False), ("value", "Any", False)], "None"),
    ("get_all_blackboard_data", [("tree_id", "str", False)], "Dict[str, Any]"),
    ("reset_tree", [("tree_id", "str", False)], "None"),
    ("stop_tree", [("tree_id", "str", False)], "None"),
    ("stop_all_trees", [], "None"),
    ("add_substitution_rule", [("pattern", "str", False), ("replacement", "Union[str, TestNodeConfig]", False)],
     "None"),
    ("load_substitution_rules", [("json_text", "str", False)], "None"),
    ("clear_substitution_rules", [], "None"),
    ("__del__", [], None),
]
METHOD_NAMES = [name for name, _, _ in METHODS]

# operation, summary, further "Args:" lines after "tree_id: 行为树ID", "Returns:" line
PUBLIC_DOCS = [
    ("tick_once", "执行一次行为树tick", [], "NodeStatus: 执行状态"),
    ("tick_until_failure", "执行行为树直到失败", [], "int: 执行次数"),
    ("tick_until_success", "执行行为树直到成功", [], "int: 执行次数"),
    ("tick_n_times", "执行行为树n次", ["n: 执行次数"], "List[NodeStatus]: 执行状态列表"),
    ("get_tree_status", "获取行为树状态", [], "Dict[str, Any]: 行为树状态"),
    ("get_blackboard_data", "获取黑板数据", ["key: 数据键"], "Any: 数据值"),
    ("set_blackboard_data", "设置黑板数据", ["key: 数据键", "value: 数据值"], None),
    ("get_all_blackboard_data", "获取所有黑板数据", [], "Dict[str, Any]: 所有黑板数据"),
    ("reset_tree", "重置行为树", [], None),
]


def test_names_bound_in_order_and_nothing_else():
    names = list(vars(te))
    assert [n for n in names if n not in DUNDERS] == BOUND
    assert {n for n in names if n.startswith("__")} <= DUNDERS
    for absent in ("engine", "CreateAgentOllama", "GetStreamResponse", "Agent", "Ollama", "RunResponse",
                   "xml_text"):
        assert not hasattr(te, absent)


def test_bound_names_are_the_originals():
    import threading

    assert te.threading is threading
    for name in ("Any", "Dict", "List", "Optional", "Type", "Callable"):
        assert getattr(te, name) is getattr(typing, name)
    assert te.logger is loguru.logger
    for name in ("BehaviorTreeFactory", "NodeStatus", "TreeNode"):
        assert getattr(te, name) is getattr(kestrun.core, name)
    assert te.SimpleActionNode is kestrun.nodes.action_node.SimpleActionNode
    assert te.SequentialEngine is kestrun.engine.sequential_engine.SequentialEngine


def test_module_and_class_identity():
    assert te.__name__ == MODULE
    assert "行为树" in te.__doc__ and "线程" in te.__doc__
    cls = te.ThreadEngine
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == MODULE and cls.__name__ == cls.__qualname__ == "ThreadEngine"
    assert "线程" in cls.__doc__ and "行为树" in cls.__doc__


def test_initialisation_has_a_create_and_an_execute_step():
    # In a child process: a second instance of the module must not disturb this one.
    code = f"""
import importlib.util
import {MODULE}
spec = importlib.util.find_spec({MODULE!r})
module = spec.loader.create_module(spec)
assert module is not {MODULE} and not hasattr(module, "ThreadEngine"), "create step ran the start-up"
spec.loader.exec_module(module)
print([n for n in vars(module) if not n.startswith("__")])
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(BOUND)


def exported_symbols(path):
    if shutil.which("nm"):
        out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True,
                             timeout=SUBPROCESS_TIMEOUT)
        return {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    if shutil.which("readelf"):
        out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True,
                             timeout=SUBPROCESS_TIMEOUT)
        symbols = set()
        for line in out.stdout.splitlines():
            fields = line.split()
            if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" and fields[4] != "LOCAL":
                symbols.add(fields[7].split("@")[0])
        return symbols
    pytest.skip("neither nm nor readelf is installed")


def test_exported_symbols_and_main_module_flag():
    linker_made = {"_init", "_fini", "_edata", "_end", "__bss_start"}
    assert exported_symbols(te.__file__) - linker_made == {"PyInit_thread_engine",
                                                           "kestrun_thread_engine_run_as_main"}
    flag = ctypes.c_int.in_dll(ctypes.CDLL(te.__file__), "kestrun_thread_engine_run_as_main")
    assert flag.value == 0


def test_methods_in_definition_order():
    names = [n for n in vars(te.ThreadEngine) if not n.startswith("__") or n in ("__init__", "__del__")]
    assert names == METHOD_NAMES


def test_methods_share_one_callable_type_of_the_module():
    kinds = {type(vars(te.ThreadEngine)[name]) for name in METHOD_NAMES}
    assert len(kinds) == 1
    (kind,) = kinds
    assert kind not in (types.FunctionType, types.BuiltinFunctionType, types.MethodDescriptorType,
                        types.WrapperDescriptorType)


@pytest.mark.parametrize("name, params, returns", METHODS, ids=METHOD_NAMES)
def test_method_metadata(name, params, returns):
    method = getattr(te.ThreadEngine, name)
    assert method.__name__ == name
    assert method.__qualname__ == f"ThreadEngine.{name}"
    assert method.__module__ == MODULE
    expected = {p: annotation for p, annotation, _ in params}
    if returns is not None:
        expected["return"] = returns
    assert method.__annotations__ == expected
    assert list(method.__annotations__) == list(expected)
    defaults = tuple(None for _, _, has_default in params if has_default is True)
    assert method.__defaults__ == (defaults or None)
    assert method.__kwdefaults__ == ({p: None for p, _, d in params if d == "kw"} or None)
    shown = [f"{p}: '{a}'" + (" = None" if d else "") for p, a, d in params]
    first_keyword = next((i for i, (_, _, d) in enumerate(params) if d == "kw"), len(params))
    rendered = ", ".join(["self", *shown[:first_keyword], *(["*"] if first_keyword < len(params) else []),
                          *shown[first_keyword:]])
    arrow = f" -> '{returns}'" if returns is not None else ""
    assert str(inspect.signature(method)) == f"({rendered}){arrow}"


def test_bound_method_signature(fake_core):
    engine = te.ThreadEngine()
    assert str(inspect.signature(engine.tick_once)) == "(tree_id: 'str') -> 'NodeStatus'"
    assert str(inspect.signature(engine.create_tree_from_text)) == \
        "(xml_text: 'str', tree_id: 'Optional[str]' = None) -> 'str'"


@pytest.mark.parametrize("name, summary, more_args, returns", PUBLIC_DOCS, ids=[d[0] for d in PUBLIC_DOCS])
def test_public_operation_docstrings(name, summary, more_args, returns):
    expected = f"{summary}\n\nArgs:\n    " + "\n    ".join(["tree_id: 行为树ID", *more_args])
    if returns is not None:
        expected += f"\n\nReturns:\n    {returns}"
    assert inspect.cleandoc(getattr(te.ThreadEngine, name).__doc__) == expected


@pytest.mark.parametrize(
    "name, summary, lines",
    [
        ("create_tree_from_text", "从XML文本创建行为树", ["tree_id: 行为树ID，如果为None则自动生成"]),
        ("_run_tree", "运行行为树线程", []),
        ("_send_command", "发送命令到行为树线程", []),
        ("_process_command", "处理命令", []),
    ],
)
def test_internal_docstring_summaries(name, summary, lines):
    doc = inspect.cleandoc(getattr(te.ThreadEngine, name).__doc__).splitlines()
    assert doc[0] == summary
    for line in lines:
        assert "    " + line in doc


def test_send_command_documents_its_errors():
    doc = te.ThreadEngine._send_command.__doc__
    assert "如果行为树不存在" in doc and "如果命令执行失败" in doc
    assert "ValueError" in doc and "RuntimeError" in doc


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.tick_once(),
        lambda e: e.tick_once("t", "u"),
        lambda e: e.tick_once("t", tree_id="t"),
        lambda e: e.tick_once(tree="t"),
        lambda e: e.tick_n_times("t"),
        lambda e: e.create_tree_from_text(tree_id="t"),
        lambda e: e.stop_all_trees(1),
        lambda e: te.ThreadEngine(1),
    ],
    ids=["missing", "too-many", "twice", "unexpected", "missing-n", "missing-first", "no-args", "ctor"],
)
def test_argument_binding_errors(engine, fake_core, call):
    with pytest.raises(TypeError):
        call(engine)
    assert fake_core.calls == [] and engine.trees == {}


def test_arguments_by_name(engine):
    assert engine.create_tree_from_text(tree_id="t", xml_text="<x/>") == "t"
    assert te.ThreadEngine.get_tree_ids(engine) == ["t"]
    assert te.ThreadEngine.tick_n_times(engine, n=0, tree_id="t") == []
