"""Behaviour where a naive handshake would hang, lose a command or leak a worker."""

import gc
import sys
import threading
import time

import pytest
from racing_stops import RACES, assert_one_stop_won

import kestrun.engine.thread_engine as te

from .helpers import (FAKE_STATUS, XML, BackgroundCall, assert_ended, begin_stop, call_with_timeout,
                       place_command, stop_while_loading, wait_until)

OWN_WORKER = "不能在行为树自身的工作线程中向它发送命令"


# ------------------------------------------------ a worker that is gone answers at once

def test_commands_after_the_failure_report_was_taken_fail_at_once(engine, fake_core, log):
    fake_core.raises("create_tree_from_text", ValueError("bad"))
    engine.create_tree_from_text(XML, "t")
    assert_ended([engine.trees["t"]["thread"]])
    worker_message = "行为树线程 t 发生错误: bad"
    with pytest.raises(RuntimeError):
        call_with_timeout(engine.tick_once, "t")
    for method, args, command_type in [("get_blackboard_data", ("k",), "get_blackboard_data"),
                                       ("reset_tree", (), "reset")]:
        log.clear()
        with pytest.raises(RuntimeError) as info:
            call_with_timeout(getattr(engine, method), "t", *args)
        assert str(info.value) == f"行为树 t 执行命令 {command_type} 失败: {worker_message}"
        assert log.lines == [("ERROR", str(info.value))]
    call_with_timeout(engine.stop_tree, "t")
    assert engine.trees == {}


# ------------------------------------------------ one outstanding command per tree

def test_concurrent_callers_each_get_their_own_result(engine, fake_core):
    fake_core.on("get_blackboard_data", lambda fake, key: key)
    engine.create_tree_from_text(XML, "t")
    failures = []

    def caller(n):
        for i in range(50):
            key = f"{n}:{i}"
            got = engine.get_blackboard_data("t", key)
            if got != key:
                failures.append((key, got))

    callers = [BackgroundCall(caller, n) for n in range(8)]
    for c in callers:
        c.result(timeout=30)
    assert failures == []
    assert len(fake_core.calls_of("get_blackboard_data")) == 400


def test_callers_queued_behind_a_long_command_are_each_served(engine, fake_core):
    fake_core.on("get_blackboard_data", lambda fake, key: key)
    gate = fake_core.block("get_blackboard_data", when=lambda key: key == "first")
    engine.create_tree_from_text(XML, "t")
    first = BackgroundCall(engine.get_blackboard_data, "t", "first")
    gate.wait_entered()
    queued = [BackgroundCall(engine.get_blackboard_data, "t", key) for key in "abcde"]
    time.sleep(0.05)  # let the queued callers reach the tree's lock; the outcome must not depend on it
    gate.open()
    assert first.result() == "first"
    assert [c.result() for c in queued] == list("abcde")
    assert sorted(c.args[0] for c in fake_core.calls_of("get_blackboard_data")) == sorted(["first", *"abcde"])


# ------------------------------------------------ a stop always ends

def test_command_sent_after_the_stop_began_is_refused(engine, fake_core, log):
    gate, record, stopping = stop_while_loading(engine, fake_core)
    log.clear()
    with pytest.raises(ValueError) as info:
        call_with_timeout(engine.tick_once, "t")
    assert str(info.value) == "行为树ID t 不存在"
    assert log.lines == [("ERROR", "行为树ID t 不存在")]
    assert record["command"][0] is False
    gate.open()
    assert stopping.result() is None
    assert engine.trees == {} and fake_core.calls_of("tick_once") == []


def test_sender_waiting_on_a_loading_tree_is_not_left_waiting_by_a_stop(engine, fake_core):
    # No caller ever waits forever for a worker that is gone: a command placed
    # while the tree loads and then overtaken by a stop is answered either way.
    gate = fake_core.block("create_tree_from_text")
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    pending = BackgroundCall(engine.tick_once, "t")
    wait_until(lambda: isinstance(record["command"][0], dict), "command placed")
    stopping = BackgroundCall(engine.stop_tree, "t")
    gate.open()
    assert stopping.result() is None
    kind, value = pending.outcome()
    assert value is FAKE_STATUS or isinstance(value, (RuntimeError, ValueError))
    assert engine.trees == {}


# ------------------------------------------------ teardown

def test_dropping_the_engine_stops_its_trees(fake_core, log):
    eng = te.ThreadEngine()
    for tree_id in ("a", "b"):
        eng.create_tree_from_text(XML, tree_id)
    call_with_timeout(eng.tick_once, "a")
    workers = [record["thread"] for record in eng.trees.values()]
    log.clear()
    del eng
    gc.collect()
    assert_ended(workers)
    assert log.lines == [("INFO", "停止行为树: a"), ("INFO", "停止行为树: b"), ("INFO", "停止所有行为树")]


def test_teardown_goes_on_after_a_failing_stop(fake_core, log, threads, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(type(u.exc_value).__name__))
    eng = te.ThreadEngine()
    for tree_id in ("a", "b", "c"):
        eng.create_tree_from_text(XML, tree_id)
    workers = [record["thread"] for record in eng.trees.values()]
    threads.join_errors["a"] = RuntimeError("join failed")
    log.clear()
    del eng
    gc.collect()
    assert_ended(workers)
    # The failed stop is reported, and teardown goes on: a is tried again, then b and c.
    assert unraisable == ["RuntimeError"]
    assert [line for line in log.infos() if line.startswith("停止行为树")] == [
        "停止行为树: a", "停止行为树: b", "停止行为树: c"]


def test_teardown_on_one_of_the_engines_own_workers(fake_core, log, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda u: None)
    eng = te.ThreadEngine()
    for tree_id in ("a", "b"):
        eng.create_tree_from_text(XML, tree_id)
    record_a = eng.trees["a"]
    workers = [record["thread"] for record in eng.trees.values()]
    # Afterwards only tree a's blackboard holds the engine.
    call_with_timeout(eng.set_blackboard_data, "a", "owner", eng)
    call_with_timeout(eng.tick_once, "b")
    fake_core.calls.clear()
    log.clear()
    del eng
    gc.collect()
    assert ("INFO", "停止所有行为树") not in log.lines
    # Tree a's worker drops the last reference while it serves this command.
    place_command(record_a, {"type": "set_blackboard_data", "params": {"key": "owner", "value": None}})
    assert_ended(workers)
    assert "停止行为树: b" in log.infos()
    assert record_a["result"][0] in (None, ("set_blackboard_data", "a", None))


# ------------------------------------------------ a worker that cannot start

@pytest.mark.parametrize("tree_id, made", [("t", "t"), (None, "tree_0")])
def test_worker_that_cannot_start_leaves_nothing_behind(engine, threads, log, tree_id, made):
    error = RuntimeError("can't start new thread")
    threads.start_error = error
    with pytest.raises(RuntimeError) as info:
        engine.create_tree_from_text(XML, tree_id)
    assert info.value is error
    assert engine.trees == {}
    assert f"创建行为树: {made}" not in log.infos()
    threads.start_error = None
    assert engine.create_tree_from_text(XML, tree_id) == made
    assert call_with_timeout(engine.tick_once, made) is FAKE_STATUS


# ------------------------------------------------ racing stops

@pytest.mark.parametrize("first, second", RACES)
def test_racing_stops_stop_the_tree_once(engine, fake_core, log, first, second):
    gate, record, first_stop = stop_while_loading(engine, fake_core, first)
    calls = [first_stop, begin_stop(engine, second)]
    gate.open()
    assert_one_stop_won(calls, log)
    assert engine.trees == {} and not record["thread"].is_alive()


# ------------------------------------------------ commands from a tree's own worker

@pytest.mark.parametrize(
    "method, args, command_type",
    [
        ("tick_once", (), "tick_once"),
        ("get_blackboard_data", ("k",), "get_blackboard_data"),
        ("get_tree_status", (), "get_status"),
        ("stop_tree", (), "stop"),
    ],
)
def test_command_from_the_trees_own_worker_fails_at_once(engine, fake_core, log, method, args, command_type):
    seen = []

    def tick_until_success(fake):
        try:
            seen.append(getattr(engine, method)("a", *args))
        except Exception as exc:
            seen.append(exc)
        return 1

    fake_core.on("tick_until_success", tick_until_success)
    engine.create_tree_from_text(XML, "a")
    assert call_with_timeout(engine.tick_until_success, "a") == 1
    (error,) = seen
    message = f"行为树 a 执行命令 {command_type} 失败: {OWN_WORKER}"
    assert type(error) is RuntimeError and str(error) == message
    assert ("ERROR", message) in log.lines
    assert call_with_timeout(engine.tick_once, "a") is FAKE_STATUS
    assert list(engine.trees) == ["a"]


def test_commands_to_other_trees_from_a_worker_work(engine, fake_core):
    value = object()
    seen = []

    def tick_until_success(fake):
        engine.set_blackboard_data("b", "k", value)
        seen.append(engine.get_blackboard_data("b", "k"))
        engine.stop_tree("c")
        return 1

    fake_core.on("tick_until_success", tick_until_success)
    for tree_id in ("a", "b", "c"):
        engine.create_tree_from_text(XML, tree_id)
    assert call_with_timeout(engine.tick_until_success, "a") == 1
    assert seen == [value] and seen[0] is value
    assert list(engine.trees) == ["a", "b"]
    (set_call,) = fake_core.calls_of("set_blackboard_data")
    assert set_call.thread == engine.trees["b"]["thread"].ident
    assert threading.get_ident() != set_call.thread
