"""Listing, the existence check, stopping one tree or all of them."""

import sys
import threading
import time

import pytest

import kestrun.core
import kestrun.engine.thread_engine as te
from kestrun.engine.sequential_engine import SequentialEngine

from .helpers import TIMEOUT, XML, BackgroundCall, assert_ended, call_with_timeout, stop_everything, wait_until


def test_tree_ids_are_snapshots_in_creation_order(engine):
    assert engine.get_tree_ids() == []
    engine.create_tree_from_text(XML, "tree0")
    engine.create_tree_from_text(XML, "tree1")
    ids = engine.get_tree_ids()
    assert type(ids) is list and ids == ["tree0", "tree1"]
    ids.append("x")
    ids.remove("tree0")
    assert engine.get_tree_ids() == ["tree0", "tree1"] and engine.get_tree_ids() is not engine.get_tree_ids()
    call_with_timeout(engine.stop_tree, "tree0")
    assert engine.get_tree_ids() == ["tree1"]


def test_check_tree_exists(engine, log):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    assert engine._check_tree_exists("t") is None
    with pytest.raises(ValueError) as info:
        engine._check_tree_exists("u")
    assert str(info.value) == "行为树ID u 不存在"
    assert log.lines == [("ERROR", "行为树ID u 不存在")]


@pytest.mark.parametrize("method", ["stop_tree", "_check_tree_exists"])
@pytest.mark.parametrize("value, name", [(1, "int"), (None, "NoneType"), (b"t", "bytes")])
def test_tree_id_type_checks(engine, log, method, value, name):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    with pytest.raises(TypeError) as info:
        call_with_timeout(getattr(engine, method), value)
    assert str(info.value) == f"Argument 'tree_id' has incorrect type (expected str, got {name})"
    assert log.lines == [] and list(engine.trees) == ["t"]


def test_stop_unknown_tree(engine, log):
    engine.create_tree_from_text(XML, "t")
    log.clear()
    with pytest.raises(ValueError) as info:
        call_with_timeout(engine.stop_tree, "never")
    assert str(info.value) == "行为树ID never 不存在"
    assert log.lines == [("ERROR", "行为树ID never 不存在")]
    assert list(engine.trees) == ["t"]


def test_stop_idle_tree_then_again(engine, log):
    engine.create_tree_from_text(XML, "t")
    worker = engine.trees["t"]["thread"]
    call_with_timeout(engine.tick_once, "t")
    log.clear()
    assert call_with_timeout(engine.stop_tree, "t") is None
    assert not worker.is_alive()
    assert engine.trees == {}
    assert log.lines == [("INFO", "停止行为树: t")]
    with pytest.raises(ValueError) as info:
        call_with_timeout(engine.stop_tree, "t")
    assert str(info.value) == "行为树ID t 不存在"
    engine.create_tree_from_text(XML, "t")
    assert call_with_timeout(engine.tick_once, "t") is not None


def test_stop_waits_for_the_command_being_served(engine, fake_core, log):
    gate = fake_core.block("tick_until_success")
    engine.create_tree_from_text(XML, "t")
    worker = engine.trees["t"]["thread"]
    ticking = BackgroundCall(engine.tick_until_success, "t")
    gate.wait_entered()
    stopping = BackgroundCall(engine.stop_tree, "t")
    gate.open()
    assert ticking.result() == 2
    assert stopping.result() is None
    assert not worker.is_alive() and engine.trees == {}
    assert log.errors() == []


def test_stop_all_trees(engine, log):
    assert call_with_timeout(engine.stop_all_trees) is None
    assert log.lines == [("INFO", "停止所有行为树")]
    engine.create_tree_from_text(XML, "b")
    engine.create_tree_from_text(XML, "a")
    workers = [record["thread"] for record in engine.trees.values()]
    log.clear()
    assert call_with_timeout(engine.stop_all_trees) is None
    assert log.lines == [("INFO", "停止行为树: b"), ("INFO", "停止行为树: a"), ("INFO", "停止所有行为树")]
    assert engine.trees == {}
    assert_ended(workers, timeout=0.5)


def test_stop_all_trees_gives_up_at_the_first_failure(engine, threads, log):
    for tree_id in ("a", "b", "c"):
        engine.create_tree_from_text(XML, tree_id)
    error = RuntimeError("join failed")
    threads.join_errors["b"] = error
    log.clear()
    with pytest.raises(RuntimeError) as info:
        call_with_timeout(engine.stop_all_trees)
    assert info.value is error
    assert list(engine.trees) == ["b", "c"]
    assert log.lines == [("INFO", "停止行为树: a")]
    assert engine.trees["c"]["command"] == [None]
    assert call_with_timeout(engine.tick_once, "c") is not None
    # b's worker has ended on its marker, so stopping again just removes it.
    assert call_with_timeout(engine.stop_all_trees) is None
    assert engine.trees == {}


class LoopInterrupted(RuntimeError):
    """The fake core's TreeInterrupted."""


@pytest.fixture
def endless_loops(fake_core, monkeypatch):
    """Fake engines whose tick loops never reach their status, and end only when
    interrupt() is called (from another thread), as the core's do."""
    monkeypatch.setattr(kestrun.core, "TreeInterrupted", LoopInterrupted, raising=False)
    looping = threading.Event()

    def interrupt(fake):
        fake.interrupted = True

    def clear_interrupt(fake):
        fake.interrupted = False

    def endless(fake, *args):
        looping.set()
        deadline = time.monotonic() + TIMEOUT
        while not getattr(fake, "interrupted", False):
            if time.monotonic() > deadline:
                return 0  # never reached when interrupt() works
            time.sleep(0.001)  # one tick
        raise LoopInterrupted("tick loop interrupted")

    monkeypatch.setattr(fake_core.engine_class, "interrupt", interrupt, raising=False)
    monkeypatch.setattr(fake_core.engine_class, "clear_interrupt", clear_interrupt, raising=False)
    for op in ("tick_until_success", "tick_until_failure"):
        fake_core.on(op, endless)
    return looping


def stop_waiting_at_the_gate(engine):
    """stop_tree("t") on a helper thread, once it has claimed the tree and waits for the
    tree's gate: its wrapped existence check has returned, and it is back in the engine
    (which holds the GIL from there until it blocks), not in Python code."""
    checked = threading.Event()
    original = engine._check_tree_exists

    def check(tree_id):
        try:
            return original(tree_id)
        finally:
            checked.set()

    engine._check_tree_exists = check
    stopping = BackgroundCall(engine.stop_tree, "t")

    def waiting():
        frame = sys._current_frames().get(stopping.thread.ident)
        return checked.is_set() and frame is not None and frame.f_code.co_name == "_run"

    wait_until(waiting, "stop waiting at the gate")
    del engine._check_tree_exists
    return stopping


@pytest.mark.parametrize("stopped", ["while-looping", "before-the-loop-began"])
@pytest.mark.parametrize("method", ["tick_until_success", "tick_until_failure"])
def test_stop_ends_an_endless_tick_loop(engine, fake_core, endless_loops, log, method, stopped):
    loading = fake_core.block("create_tree_from_text")
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    looping = BackgroundCall(getattr(engine, method), "t")
    wait_until(lambda: isinstance(record["command"][0], dict), "command placed")
    if stopped == "while-looping":
        loading.open()
        assert endless_loops.wait(TIMEOUT)
        stopping = BackgroundCall(engine.stop_tree, "t")
    else:
        # The tree is still loading: the stop has nothing to end yet, and the loop,
        # once it begins, ends after its first tick.
        stopping = stop_waiting_at_the_gate(engine)
        loading.open()
    assert stopping.result() is None
    with pytest.raises(RuntimeError) as info:
        looping.result()
    assert str(info.value) == f"行为树 t 执行命令 {method} 失败: 行为树 t 已停止，循环在本次tick之后结束"
    assert type(info.value.__cause__) is LoopInterrupted
    assert not record["thread"].is_alive() and engine.trees == {}
    assert log.lines[-1] == ("INFO", "停止行为树: t")


@pytest.mark.skipif(not hasattr(SequentialEngine, "interrupt"), reason="the core has no interrupt()")
def test_stop_ends_an_endless_loop_of_the_real_core(log):
    engine = te.ThreadEngine()
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree></root>', "t")
    looping = BackgroundCall(engine.tick_until_success, "t")
    wait_until(lambda: engine.trees["t"]["command"][0] is not None, "command placed")
    try:
        assert call_with_timeout(engine.stop_tree, "t") is None
        with pytest.raises(RuntimeError, match="已停止") as info:
            looping.result()
        assert isinstance(info.value.__cause__, kestrun.core.TreeInterrupted)
    finally:
        stop_everything(engine)
