"""Creating trees: ids, the tree record, the worker thread and its failure report."""

import threading

import pytest

import kestrun.engine.thread_engine as te

from .helpers import XML, BackgroundCall, assert_ended, call_with_timeout, wait_until


def test_made_ids_count_the_trees_held(engine):
    assert engine.create_tree_from_text(XML) == "tree_0"
    assert engine.create_tree_from_text(XML) == "tree_1"
    engine.create_tree_from_text(XML, "x")
    assert engine.create_tree_from_text(XML) == "tree_3"


def test_made_id_can_collide_after_a_stop(engine, log):
    engine.create_tree_from_text(XML)
    engine.create_tree_from_text(XML)
    held = engine.trees["tree_1"]
    call_with_timeout(engine.stop_tree, "tree_0")
    log.clear()
    with pytest.raises(ValueError) as info:
        engine.create_tree_from_text(XML)
    assert str(info.value) == "行为树ID tree_1 已存在"
    assert log.lines == [("ERROR", "行为树ID tree_1 已存在")]
    assert list(engine.trees) == ["tree_1"] and engine.trees["tree_1"] is held
    assert held["thread"].is_alive()


def test_given_id_already_held_leaves_the_tree_untouched(engine, fake_core, log):
    engine.create_tree_from_text(XML, "t")
    held = engine.trees["t"]
    log.clear()
    with pytest.raises(ValueError) as info:
        engine.create_tree_from_text("<other/>", "t")
    assert str(info.value) == "行为树ID t 已存在"
    assert log.lines == [("ERROR", "行为树ID t 已存在")]
    assert engine.trees == {"t": held}
    call_with_timeout(engine.tick_once, "t")
    assert [c.args for c in fake_core.calls_of("create_tree_from_text")] == [(XML,)]
    assert len(fake_core.engines) == 1


def test_record_shape(engine, log):
    assert engine.create_tree_from_text(XML, "t") == "t"
    record = engine.trees["t"]
    assert type(record) is dict and list(record) == ["cond", "command", "result", "thread"]
    assert type(record["command"]) is list and type(record["result"]) is list
    assert record["command"] == [None] and record["result"] == [None]
    assert isinstance(record["thread"], threading.Thread)
    assert record["thread"].daemon is False
    assert log.lines == [("INFO", "创建行为树: t")]


def test_creation_steps_in_order(engine, threads, log):
    seen = {}

    def on_make(args, kwargs):
        record = engine.trees["t"]
        seen["at make"] = (list(record), record["command"], record["result"], record["thread"])

    def on_start(thread):
        seen["at start"] = (engine.trees["t"]["thread"] is thread, list(log.lines))

    threads.on_make, threads.on_start = on_make, on_start
    assert engine.create_tree_from_text(XML, "t") == "t"
    assert seen["at make"] == (["cond", "command", "result", "thread"], [None], [None], None)
    assert seen["at start"] == (True, [])
    (thread, args, kwargs), = threads.made
    assert args == ()
    assert set(kwargs) == {"target", "args", "daemon"}
    assert kwargs["args"] == ("t", XML) and type(kwargs["args"]) is tuple
    assert kwargs["daemon"] is False
    assert callable(kwargs["target"])
    # A bound method would keep the engine alive for as long as its worker runs.
    assert getattr(kwargs["target"], "__self__", None) is not engine
    assert engine.trees["t"]["thread"] is thread
    assert log.lines == [("INFO", "创建行为树: t")]
    call_with_timeout(engine.tick_once, "t")


def test_threading_is_looked_up_at_each_creation(engine, threads, monkeypatch):
    engine.create_tree_from_text(XML, "a")
    monkeypatch.setattr(te, "threading", threading)
    engine.create_tree_from_text(XML, "b")
    assert [t.tree_id for t, _, _ in threads.made] == ["a"]
    assert type(engine.trees["b"]["thread"]) is threading.Thread


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "Argument 'xml_text' has incorrect type (expected str, got int)"),
        ((None, "t"), "Argument 'xml_text' has incorrect type (expected str, got NoneType)"),
        ((b"<root/>",), "Argument 'xml_text' has incorrect type (expected str, got bytes)"),
        ((XML, 5), "Argument 'tree_id' has incorrect type (expected str, got int)"),
        ((XML, MyStr("t")), "Argument 'tree_id' has incorrect type (expected str, got MyStr)"),
    ],
)
def test_creation_type_checks(engine, fake_core, log, args, message):
    with pytest.raises(TypeError) as info:
        engine.create_tree_from_text(*args)
    assert str(info.value) == message
    assert engine.trees == {} and log.lines == [] and fake_core.calls == []


@pytest.mark.parametrize("failing_op", ["__init__", "register_action_behavior", "create_tree_from_text"])
@pytest.mark.parametrize("command_waits", [True, False], ids=["command-waiting", "command-after"])
def test_worker_failure_reaches_the_next_command(engine, fake_core, log, failing_op, command_waits):
    engine.register_action_behavior("A", None, [])
    gate = fake_core.fail_after(failing_op, ValueError("boom"))
    assert engine.create_tree_from_text(XML, "t") == "t"
    record = engine.trees["t"]
    worker = record["thread"]
    if command_waits:
        pending = BackgroundCall(engine.tick_once, "t")
        wait_until(lambda: isinstance(record["command"][0], dict), "command placed")
        gate.open()
    else:
        gate.open()
        assert_ended([worker])
        pending = BackgroundCall(engine.tick_once, "t")
    with pytest.raises(RuntimeError) as info:
        pending.result()
    worker_message = "行为树线程 t 发生错误: boom"
    assert str(info.value) == f"行为树 t 执行命令 tick_once 失败: {worker_message}"
    assert log.errors() == [worker_message, str(info.value)]
    assert engine.trees["t"] is record and record["result"] == [None]
    assert_ended([worker])
    assert fake_core.calls_of("tick_once") == []
    call_with_timeout(engine.stop_tree, "t")
    assert engine.trees == {}
    assert log.lines[-1] == ("INFO", "停止行为树: t")
