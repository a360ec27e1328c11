"""Stops and commands that find a tree while its creation is still under way."""

import threading
import time

import pytest

import kestrun.engine.thread_engine as te

from .helpers import XML, BackgroundCall, ThreadingProxy, assert_ended


@pytest.mark.parametrize("start_fails", [False, True])
def test_stop_during_creation_waits_for_it(engine, threads, log, start_fails):
    pending = []

    def stop_while_the_thread_is_made(args, kwargs):
        pending.append(BackgroundCall(engine.stop_tree, "t"))
        time.sleep(0.05)  # lets the stopper run up to where it has to wait

    threads.on_make = stop_while_the_thread_is_made
    if start_fails:
        threads.start_error = RuntimeError("can't start new thread")
        with pytest.raises(RuntimeError):
            engine.create_tree_from_text(XML, "t")
        with pytest.raises(ValueError, match="行为树ID t 不存在"):
            pending[0].result()
    else:
        assert engine.create_tree_from_text(XML, "t") == "t"
        assert pending[0].result() is None
        assert_ended([threads.made[0][0]])
        assert ("INFO", "停止行为树: t") in log.lines
    assert engine.trees == {}
    assert log.errors() == (["行为树ID t 不存在"] if start_fails else [])


def test_command_during_failed_creation_is_refused(engine, threads, log):
    pending = []

    def command_while_the_thread_is_made(args, kwargs):
        pending.append(BackgroundCall(engine.tick_once, "t"))
        time.sleep(0.05)

    threads.on_make = command_while_the_thread_is_made
    threads.start_error = RuntimeError("can't start new thread")
    with pytest.raises(RuntimeError):
        engine.create_tree_from_text(XML, "t")
    with pytest.raises(ValueError, match="行为树ID t 不存在"):
        pending[0].result()


def test_start_failing_after_the_thread_began_leaves_no_worker(engine, log, monkeypatch):
    started = []

    class StartsThenFails(threading.Thread):
        def start(self):
            super().start()
            started.append(self)
            raise RuntimeError("start gave up after the thread began")

    monkeypatch.setattr(te, "threading", ThreadingProxy(StartsThenFails))
    with pytest.raises(RuntimeError, match="gave up"):
        engine.create_tree_from_text(XML, "t")
    assert engine.trees == {}
    assert_ended(started)
    assert log.errors() == []
    monkeypatch.setattr(te, "threading", threading)
    assert engine.create_tree_from_text(XML, "t") == "t"


def test_a_log_sink_may_ask_about_the_tree_being_created(engine, fake_core):
    from loguru import logger

    seen = []

    def sink(message):
        if message.record["message"] == "创建行为树: t":
            seen.append(engine.get_tree_status("t"))

    sink_id = logger.add(sink, level="INFO", format="{message}")
    try:
        assert BackgroundCall(engine.create_tree_from_text, XML, "t").result() == "t"
    finally:
        logger.remove(sink_id)
    assert seen == [{"tree_name": "Fake"}]
