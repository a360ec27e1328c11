"""Serving one command record against a tree's engine (driven directly)."""

import pytest

VALUE = object()
ANSWER = object()


@pytest.fixture
def target(fake_core):
    instance = fake_core.engine_class()
    fake_core.calls.clear()
    return instance


def serve(engine, target, command, result=None):
    result = [None] if result is None else result
    assert engine._process_command(target, command, "t", result) is None
    assert len(result) == 1
    return result[0]


@pytest.mark.parametrize(
    "command, op, args, gives_answer",
    [
        ({"type": "tick_once", "params": {}}, "tick_once", (), True),
        ({"type": "tick_until_failure", "params": {}}, "tick_until_failure", (), True),
        ({"type": "tick_until_success", "params": {}}, "tick_until_success", (), True),
        ({"type": "tick_n_times", "params": {"n": 4}}, "tick_n_times", (4,), True),
        ({"type": "tick_n_times", "params": {}}, "tick_n_times", (1,), True),
        ({"type": "tick_n_times"}, "tick_n_times", (1,), True),
        ({"type": "tick_n_times", "params": {"n": 0}}, "tick_n_times", (0,), True),
        ({"type": "tick_n_times", "params": {"n": -2}}, "tick_n_times", (-2,), True),
        ({"type": "tick_n_times", "params": {"n": "3"}}, "tick_n_times", ("3",), True),
        ({"type": "get_status", "params": {}}, "get_tree_status", (), True),
        ({"type": "get_blackboard_data", "params": {"key": "k"}}, "get_blackboard_data", ("k",), True),
        ({"type": "get_blackboard_data", "params": {}}, "get_blackboard_data", (None,), True),
        ({"type": "set_blackboard_data", "params": {"key": "k", "value": VALUE}},
         "set_blackboard_data", ("k", VALUE), False),
        ({"type": "set_blackboard_data", "params": {"key": "k"}}, "set_blackboard_data", ("k", None), False),
        ({"type": "set_blackboard_data", "params": {}}, "set_blackboard_data", (None, None), False),
        ({"type": "get_all_blackboard_data", "params": {}}, "get_all_blackboard_data", (), True),
        ({"type": "reset", "params": {}}, "reset_tree", (), False),
        ({"type": "tick_once", "params": {"n": 5, "key": "k"}}, "tick_once", (), True),
        ({"type": "tick_once", "params": None}, "tick_once", (), True),
    ],
)
def test_command_table(engine, fake_core, target, log, command, op, args, gives_answer):
    fake_core.returns(op, ANSWER)
    triple = serve(engine, target, command)
    (call,) = fake_core.calls
    assert (call.op, call.args, call.kwargs) == (op, args, {})
    assert all(a is b for a, b in zip(call.args, args))
    assert type(triple) is tuple
    assert triple[:2] == (command["type"], "t")
    assert triple[2] is (ANSWER if gives_answer else None)
    assert log.lines == []


@pytest.mark.parametrize(
    "command, shown",
    [
        ({"params": {}}, "None"),
        ({"type": None, "params": {}}, "None"),
        ({"type": "TICK_ONCE", "params": {}}, "TICK_ONCE"),
        ({"type": "tick_once ", "params": {}}, "tick_once "),
        ({"type": "get_tree_status", "params": {}}, "get_tree_status"),
        ({"type": "stop", "params": {}}, "stop"),
        ({"type": 42, "params": {}}, "42"),
        ({}, "None"),
    ],
)
def test_unknown_command_types(engine, target, fake_core, log, command, shown):
    message = f"未知命令类型: {shown}"
    assert serve(engine, target, command) == ("error", "t", message)
    assert fake_core.calls == []
    assert log.lines == [("ERROR", message)]


@pytest.mark.parametrize(
    "command, error, message",
    [
        ({"type": "tick_once", "params": {}}, ValueError("boom"), "处理命令 tick_once 时发生错误: boom"),
        ({"type": "tick_once", "params": {}}, RuntimeError(), "处理命令 tick_once 时发生错误: "),
        ({"type": "get_blackboard_data", "params": {"key": "k"}}, KeyError("k"),
         "处理命令 get_blackboard_data 时发生错误: 'k'"),
        ({"type": "reset", "params": {}}, TypeError("bad"), "处理命令 reset 时发生错误: bad"),
    ],
)
def test_failing_engine_operation_gives_an_error_triple(engine, target, fake_core, log, command, error, message):
    op = {"reset": "reset_tree"}.get(command["type"], command["type"])
    fake_core.raises(op, error)
    assert serve(engine, target, command, result=[("stale", "t", 1)]) == ("error", "t", message)
    assert log.lines == [("ERROR", message)]


def test_missing_engine_operation_gives_an_error_triple(engine, log):
    kind, tree_id, message = serve(engine, object(), {"type": "tick_once", "params": {}})
    assert (kind, tree_id) == ("error", "t")
    assert message.startswith("处理命令 tick_once 时发生错误: ")
    assert log.lines == [("ERROR", message)]


@pytest.mark.parametrize("command_type", ["tick_n_times", "get_blackboard_data", "set_blackboard_data"])
def test_unreadable_parameters_give_an_error_triple(engine, target, fake_core, log, command_type):
    kind, tree_id, message = serve(engine, target, {"type": command_type, "params": None})
    assert (kind, tree_id) == ("error", "t")
    assert message.startswith(f"处理命令 {command_type} 时发生错误: ")
    assert fake_core.calls == []
    assert log.lines == [("ERROR", message)]


class Outside(BaseException):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise Outside("no text")


@pytest.mark.parametrize("error", [Outside("stop"), Unprintable()], ids=["base-exception", "unprintable"])
def test_errors_that_are_not_caught(engine, target, fake_core, error):
    fake_core.raises("tick_once", error)
    result = [None]
    with pytest.raises(BaseException):
        engine._process_command(target, {"type": "tick_once", "params": {}}, "t", result)
    assert result == [None]


@pytest.mark.parametrize(
    "args, message",
    [
        (([], "t", [None]), "Argument 'command' has incorrect type (expected dict, got list)"),
        ((None, "t", [None]), "Argument 'command' has incorrect type (expected dict, got NoneType)"),
        (({"type": "tick_once"}, 1, [None]), "Argument 'tree_id' has incorrect type (expected str, got int)"),
        (({"type": "tick_once"}, None, [None]),
         "Argument 'tree_id' has incorrect type (expected str, got NoneType)"),
        (({"type": "tick_once"}, "t", None), "Argument 'result' has incorrect type (expected list, got NoneType)"),
        (({"type": "tick_once"}, "t", (None,)), "Argument 'result' has incorrect type (expected list, got tuple)"),
    ],
)
def test_argument_checks(engine, target, fake_core, log, args, message):
    with pytest.raises(TypeError) as info:
        engine._process_command(target, *args)
    assert str(info.value) == message
    assert fake_core.calls == [] and log.lines == []
