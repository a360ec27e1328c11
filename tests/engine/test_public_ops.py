"""The public operations on one tree, against a live worker with a fake engine."""

import collections
import threading

import pytest

from .helpers import FAKE_STATUS, XML, BackgroundCall, call_with_timeout, wait_until

ANSWER = object()
VALUE = object()

# method, further arguments, command record sent, engine operation, its arguments, answer, returned
CASES = [
    ("tick_once", {}, {"type": "tick_once", "params": {}}, "tick_once", (), FAKE_STATUS, FAKE_STATUS),
    ("tick_until_failure", {}, {"type": "tick_until_failure", "params": {}}, "tick_until_failure", (), 7, 7),
    ("tick_until_success", {}, {"type": "tick_until_success", "params": {}}, "tick_until_success", (), 5, 5),
    ("tick_n_times", {"n": 2}, {"type": "tick_n_times", "params": {"n": 2}}, "tick_n_times", (2,),
     [FAKE_STATUS] * 2, "same"),
    ("tick_n_times", {"n": -1}, {"type": "tick_n_times", "params": {"n": -1}}, "tick_n_times", (-1,), [], "same"),
    ("get_tree_status", {}, {"type": "get_status", "params": {}}, "get_tree_status", (), {"a": 1}, "same"),
    ("get_blackboard_data", {"key": "k"}, {"type": "get_blackboard_data", "params": {"key": "k"}},
     "get_blackboard_data", ("k",), ANSWER, ANSWER),
    ("set_blackboard_data", {"key": "k", "value": VALUE},
     {"type": "set_blackboard_data", "params": {"key": "k", "value": VALUE}},
     "set_blackboard_data", ("k", VALUE), ANSWER, None),
    ("set_blackboard_data", {"key": "k", "value": None},
     {"type": "set_blackboard_data", "params": {"key": "k", "value": None}},
     "set_blackboard_data", ("k", None), None, None),
    ("get_all_blackboard_data", {}, {"type": "get_all_blackboard_data", "params": {}},
     "get_all_blackboard_data", (), {"k": VALUE}, "same"),
    ("reset_tree", {}, {"type": "reset", "params": {}}, "reset_tree", (), ANSWER, None),
]


@pytest.mark.parametrize("by_name", [False, True], ids=["positional", "by-name"])
@pytest.mark.parametrize("method, extra, sent, op, op_args, answer, returned", CASES)
def test_public_operation(engine, fake_core, log, by_name, method, extra, sent, op, op_args, answer, returned):
    gate = fake_core.block("create_tree_from_text")
    fake_core.returns(op, answer)
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    bound = getattr(engine, method)
    pending = (BackgroundCall(bound, tree_id="t", **extra) if by_name
               else BackgroundCall(bound, "t", *extra.values()))
    wait_until(lambda: isinstance(record["command"][0], dict), "command placed")
    placed = record["command"][0]
    assert placed == sent and list(placed) == ["type", "params"] and list(placed["params"]) == list(extra)
    gate.open()
    got = pending.result()
    assert got is (answer if returned == "same" else returned)
    (call,) = fake_core.calls_of(op)
    assert (call.args, call.kwargs) == (op_args, {})
    assert call.args[1:] == () or call.args[1] is op_args[1]
    assert call.thread == record["thread"].ident
    assert record["command"] == [None] and record["result"] == [None]
    assert log.lines == [("INFO", "创建行为树: t")]


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("tick_once", (1,), "Argument 'tree_id' has incorrect type (expected str, got int)"),
        ("tick_until_failure", (None,), "Argument 'tree_id' has incorrect type (expected str, got NoneType)"),
        ("tick_until_success", (MyStr("t"),), "Argument 'tree_id' has incorrect type (expected str, got MyStr)"),
        ("get_tree_status", (b"t",), "Argument 'tree_id' has incorrect type (expected str, got bytes)"),
        ("tick_n_times", ("t", True), "Argument 'n' has incorrect type (expected int, got bool)"),
        ("tick_n_times", ("t", None), "Argument 'n' has incorrect type (expected int, got NoneType)"),
        ("tick_n_times", ("t", 2.0), "Argument 'n' has incorrect type (expected int, got float)"),
        ("tick_n_times", (1, None), "Argument 'tree_id' has incorrect type (expected str, got int)"),
        ("get_blackboard_data", ("t", 1), "Argument 'key' has incorrect type (expected str, got int)"),
        ("set_blackboard_data", ("t", None, 1), "Argument 'key' has incorrect type (expected str, got NoneType)"),
        ("set_blackboard_data", (1, 2, 3), "Argument 'tree_id' has incorrect type (expected str, got int)"),
        ("get_all_blackboard_data", ([],), "Argument 'tree_id' has incorrect type (expected str, got list)"),
        ("reset_tree", (1.5,), "Argument 'tree_id' has incorrect type (expected str, got float)"),
        ("get_tree_status", (7,), "Argument 'tree_id' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_checks_come_first_and_send_nothing(engine, fake_core, log, method, args, message):
    engine.create_tree_from_text(XML, "t")
    call_with_timeout(engine.get_tree_status, "t")
    fake_core.calls.clear()
    log.clear()
    with pytest.raises(TypeError) as info:
        call_with_timeout(getattr(engine, method), *args)
    assert str(info.value) == message
    assert fake_core.calls == [] and log.lines == []


@pytest.mark.parametrize(
    "method, extra, op, answer, message",
    [
        ("tick_until_failure", (), "tick_until_failure", True, "Expected int, got bool"),
        ("tick_until_success", (), "tick_until_success", "3", "Expected int, got str"),
        ("tick_until_success", (), "tick_until_success", 3.0, "Expected int, got float"),
        ("tick_n_times", (2,), "tick_n_times", (FAKE_STATUS,), "Expected list, got tuple"),
        ("get_tree_status", (), "get_tree_status", [], "Expected dict, got list"),
        ("get_all_blackboard_data", (), "get_all_blackboard_data", collections.OrderedDict(),
         "Expected dict, got OrderedDict"),
        ("get_all_blackboard_data", (), "get_all_blackboard_data", "x", "Expected dict, got str"),
    ],
)
def test_result_checks_after_the_command_was_served(engine, fake_core, log, method, extra, op, answer, message):
    engine.create_tree_from_text(XML, "t")
    fake_core.returns(op, answer)
    with pytest.raises(TypeError) as info:
        call_with_timeout(getattr(engine, method), "t", *extra)
    assert str(info.value) == message
    assert len(fake_core.calls_of(op)) == 1
    assert log.errors() == []


@pytest.mark.parametrize(
    "method, extra, op",
    [
        ("tick_once", (), "tick_once"),
        ("tick_until_failure", (), "tick_until_failure"),
        ("tick_until_success", (), "tick_until_success"),
        ("tick_n_times", (3,), "tick_n_times"),
        ("get_tree_status", (), "get_tree_status"),
        ("get_blackboard_data", ("k",), "get_blackboard_data"),
        ("get_all_blackboard_data", (), "get_all_blackboard_data"),
    ],
)
def test_none_answers_pass(engine, fake_core, method, extra, op):
    engine.create_tree_from_text(XML, "t")
    fake_core.returns(op, None)
    assert call_with_timeout(getattr(engine, method), "t", *extra) is None


@pytest.mark.parametrize(
    "method, extra, op, command_type",
    [
        ("tick_once", (), "tick_once", "tick_once"),
        ("get_tree_status", (), "get_tree_status", "get_status"),
        ("reset_tree", (), "reset_tree", "reset"),
        ("tick_n_times", (2,), "tick_n_times", "tick_n_times"),
    ],
)
def test_failing_command_raises_and_the_tree_stays_usable(engine, fake_core, log, method, extra, op, command_type):
    engine.create_tree_from_text(XML, "t")
    fake_core.raises(op, ValueError("boom"))
    log.clear()
    with pytest.raises(RuntimeError) as info:
        call_with_timeout(getattr(engine, method), "t", *extra)
    dispatch_message = f"处理命令 {command_type} 时发生错误: boom"
    assert str(info.value) == f"行为树 t 执行命令 {command_type} 失败: {dispatch_message}"
    assert log.lines == [("ERROR", dispatch_message), ("ERROR", str(info.value))]
    assert engine.trees["t"]["result"] == [None]
    fake_core.returns(op, None)
    assert call_with_timeout(getattr(engine, method), "t", *extra) is None


@pytest.mark.parametrize("method, extra", [("tick_once", ()), ("set_blackboard_data", ("k", 1)),
                                           ("tick_n_times", (1,))])
def test_unknown_tree(engine, fake_core, log, method, extra):
    with pytest.raises(ValueError) as info:
        call_with_timeout(getattr(engine, method), "nope", *extra)
    assert str(info.value) == "行为树ID nope 不存在"
    assert log.lines == [("ERROR", "行为树ID nope 不存在")]
    assert fake_core.calls == []


@pytest.mark.parametrize("method", ["tick_once", "get_tree_status"])
def test_an_answer_of_an_engine_put_in_the_cores_place_is_let_go_by_its_caller(engine, fake_core, method):
    seen = []

    class Answer:
        def __del__(self):
            seen.append(threading.get_ident())

    # A status map shaped like the core's, holding an object of the substitute's.
    make = (lambda: {"tree_name": "Fake", "nodes": [Answer()]}) if method == "get_tree_status" else Answer
    fake_core.on(method, lambda _engine, *args: make())
    engine.create_tree_from_text(XML, "t")
    got = call_with_timeout(getattr(engine, method), "t")
    del got
    assert seen == [threading.get_ident()]
