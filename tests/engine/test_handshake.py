"""The handshake on a tree record: slots, wake-ups and the tree's condition."""

import threading

import pytest

from .helpers import (FAKE_STATUS, TIMEOUT, XML, BackgroundCall, call_with_timeout,
                       place_command, stop_while_loading, take_result, wait_until)


def notify_all(record, times=1):
    def wake():
        for _ in range(times):
            with record["cond"]:
                record["cond"].notify_all()

    call_with_timeout(wake)


def test_command_sent_while_loading_is_served_after_loading(engine, fake_core, log):
    gate = fake_core.block("create_tree_from_text")
    fake_core.returns("get_blackboard_data", "v")
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    pending = BackgroundCall(engine.get_blackboard_data, "t", "k")
    wait_until(lambda: isinstance(record["command"][0], dict), "command placed")
    assert record["command"][0] == {"type": "get_blackboard_data", "params": {"key": "k"}}
    # A sender woken while the result slot is still empty goes back to waiting.
    notify_all(record, times=3)
    gate.open()
    assert pending.result() == "v"
    assert fake_core.ops() == ["__init__", "create_tree_from_text", "get_blackboard_data"]
    assert record["command"] == [None] and record["result"] == [None]
    assert log.errors() == []


def test_stop_while_loading_ends_the_worker_without_serving(engine, fake_core, log):
    gate, record, stopping = stop_while_loading(engine, fake_core)
    # The worker cannot end before it has loaded, so the tree is still held.
    assert "t" in engine.trees and not stopping.done()
    gate.open()
    assert stopping.result() is None
    assert not record["thread"].is_alive()
    assert engine.trees == {}
    assert fake_core.ops() == ["__init__", "create_tree_from_text"]
    assert log.lines == [("INFO", "创建行为树: t"), ("INFO", "停止行为树: t")]


def test_idle_worker_ignores_wake_ups_without_a_command(engine, fake_core, log):
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    assert call_with_timeout(engine.tick_once, "t") is FAKE_STATUS
    notify_all(record, times=3)
    assert call_with_timeout(engine.tick_once, "t") is FAKE_STATUS
    assert fake_core.ops().count("tick_once") == 2
    assert record["command"] == [None] and record["result"] == [None]
    assert log.lines == [("INFO", "创建行为树: t")]


def test_empty_command_record_is_a_command(engine, log):
    # An empty map is falsy, but only None means an empty slot.
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    call_with_timeout(engine.get_tree_status, "t")
    place_command(record, {})
    assert take_result(record) == ("error", "t", "未知命令类型: None")
    assert record["command"] == [None]
    assert log.errors() == ["未知命令类型: None"]
    assert call_with_timeout(engine.tick_once, "t") is FAKE_STATUS


def test_stop_of_an_idle_tree_places_no_triple(engine, log):
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    call_with_timeout(engine.tick_once, "t")
    log.clear()
    call_with_timeout(engine.stop_tree, "t")
    assert record["command"][0] is False and record["result"] == [None]
    assert log.lines == [("INFO", "停止行为树: t")]


@pytest.fixture
def cond(engine):
    # The condition of a stopped tree: no worker waits on it any more.
    engine.create_tree_from_text(XML, "t")
    record = engine.trees["t"]
    call_with_timeout(engine.stop_tree, "t")
    return record["cond"]


def test_condition_lock_is_reentrant(cond):
    def use():
        assert cond.acquire() is True
        assert cond.acquire() is True
        cond.release()
        cond.release()
        with pytest.raises(RuntimeError):
            cond.release()
        with cond:
            with cond:
                pass

    call_with_timeout(use)


def test_condition_needs_its_lock(cond):
    def use():
        for operation in (cond.notify, cond.notify_all, lambda: cond.wait(timeout=0.01)):
            with pytest.raises(RuntimeError):
                operation()

    call_with_timeout(use)


def test_condition_waits_with_timeouts_and_predicates(cond):
    def use():
        with cond:
            assert cond.wait(timeout=0.01) is False
            assert cond.wait_for(lambda: True) is True
            assert cond.wait_for(lambda: False, timeout=0.01) is False
            cond.notify()
            cond.notify(n=2)
            cond.notify_all()

    call_with_timeout(use)


@pytest.mark.parametrize("how", ["wait_for", "wait"])
def test_condition_wait_releases_the_lock_and_is_woken(cond, how):
    asked = threading.Event()
    flag = []

    def predicate():
        asked.set()
        return bool(flag)

    def waiter():
        with cond:
            if how == "wait_for":
                return cond.wait_for(predicate, timeout=TIMEOUT)
            predicate()
            return cond.wait(timeout=TIMEOUT)

    def waker():
        with cond:  # reachable only while the waiter sleeps with the lock released
            flag.append(True)
            cond.notify()

    waiting = BackgroundCall(waiter)
    assert asked.wait(TIMEOUT)
    call_with_timeout(waker)
    assert waiting.result(timeout=TIMEOUT + 5) is True
