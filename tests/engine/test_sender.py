"""The caller's half of the handshake: _send_command."""

import pytest

from .helpers import XML, BackgroundCall, call_with_timeout, wait_until

VALUE = object()


@pytest.fixture
def loading_tree(engine, fake_core):
    """A tree whose worker is held in loading, so a placed command stays visible."""
    gate = fake_core.block("create_tree_from_text")
    engine.create_tree_from_text(XML, "t")
    return engine.trees["t"], gate


def placed_command(record):
    wait_until(lambda: isinstance(record["command"][0], dict), "command placed")
    return record["command"][0]


@pytest.mark.parametrize("params", ["omitted", None, {}], ids=["omitted", "none", "empty"])
def test_no_parameters_send_a_new_empty_map(engine, loading_tree, params):
    record, gate = loading_tree
    args = () if params == "omitted" else (params,)
    pending = BackgroundCall(engine._send_command, "t", "get_status", *args)
    command = placed_command(record)
    assert command == {"type": "get_status", "params": {}}
    assert type(command["params"]) is dict and command["params"] is not params
    gate.open()
    assert pending.result() == {"tree_name": "Fake"}


def test_parameters_map_is_handed_over_itself(engine, fake_core, loading_tree):
    record, gate = loading_tree
    params = {"key": "k", "extra": VALUE}
    pending = BackgroundCall(engine._send_command, "t", "get_blackboard_data", params)
    assert placed_command(record)["params"] is params
    fake_core.returns("get_blackboard_data", VALUE)
    gate.open()
    assert pending.result() is VALUE
    assert fake_core.calls_of("get_blackboard_data")[0].args == ("k",)


@pytest.mark.parametrize(
    "triple, outcome",
    [
        (("something_else", "other_tree", VALUE), VALUE),
        (("tick_once", "t", None), None),
        (("error", "t", 42), RuntimeError("行为树 t 执行命令 tick_once 失败: 42")),
    ],
)
def test_only_the_kind_error_is_told_apart(engine, log, loading_tree, triple, outcome):
    record, gate = loading_tree
    pending = BackgroundCall(engine._send_command, "t", "tick_once")
    placed_command(record)

    def answer():  # what a worker does after serving
        with record["cond"]:
            record["command"][0] = None
            record["result"][0] = triple
            record["cond"].notify_all()

    call_with_timeout(answer)
    if isinstance(outcome, Exception):
        with pytest.raises(RuntimeError) as info:
            pending.result()
        assert str(info.value) == str(outcome)
        assert log.errors() == [str(outcome)]
    else:
        assert pending.result() is outcome
        assert log.errors() == []
    assert record["result"] == [None]
    gate.open()
    call_with_timeout(engine.tick_once, "t")


def test_unknown_command_type(engine, fake_core, log):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    with pytest.raises(RuntimeError) as info:
        call_with_timeout(engine._send_command, "t", "bogus", {"n": 1})
    assert str(info.value) == "行为树 t 执行命令 bogus 失败: 未知命令类型: bogus"
    assert log.lines == [("ERROR", "未知命令类型: bogus"), ("ERROR", str(info.value))]
    assert engine.trees["t"]["command"] == [None] and engine.trees["t"]["result"] == [None]
    assert call_with_timeout(engine._send_command, "t", "get_blackboard_data", {"key": "k"}) is None


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "tick_once"), "Argument 'tree_id' has incorrect type (expected str, got int)"),
        (("nope", None), "Argument 'command_type' has incorrect type (expected str, got NoneType)"),
        (("t", "tick_once", []), "Argument 'params' has incorrect type (expected dict, got list)"),
        (("nope", 5, {}), "Argument 'command_type' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_checks(engine, fake_core, log, args, message):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    with pytest.raises(TypeError) as info:
        call_with_timeout(engine._send_command, *args)
    assert str(info.value) == message
    assert log.lines == []
    assert "tick_once" not in fake_core.ops()


def test_unknown_tree(engine, log):
    with pytest.raises(ValueError) as info:
        call_with_timeout(engine._send_command, "nope", "tick_once")
    assert str(info.value) == "行为树ID nope 不存在"
    assert log.lines == [("ERROR", "行为树ID nope 不存在")]
