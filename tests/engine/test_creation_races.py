"""Stops and commands that find a tree while its creation is still under way."""

import time

import pytest

from .conftest import XML, BackgroundCall, assert_ended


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
