"""A log sink that calls the engine when it sees an error line: every line of ours is
logged once the tree's gate and lock are let go, so the sink's call never waits for
the very thread that logs."""

import threading

import pytest

import kestrun.engine.thread_engine as te

from .helpers import XML, call_with_timeout, stop_while_loading


@pytest.fixture
def asking_sink(engine, monkeypatch):
    """A logger whose error lines ask the tree "t" for its status, on the thread that
    logs, as a loguru sink does; what each asking got, in order. (A stand-in for loguru
    itself: a sink stuck inside loguru would hold loguru's own lock and stop every
    later line of the run, not only this test.)"""
    answers = []
    asking = threading.local()

    class AskingLogger:
        def info(self, message):
            pass

        def error(self, message):
            if getattr(asking, "now", False):
                return  # the line of a refusal the asking itself met
            asking.now = True
            try:
                answers.append(engine.get_tree_status("t"))
            except Exception as exc:  # the tree may well refuse; only a hang is a fault
                answers.append(type(exc))
            finally:
                asking.now = False

    monkeypatch.setattr(te, "logger", AskingLogger())
    return answers


# Each scenario sets up a tree "t" and returns the call that logs an error line, the
# error it raises, and what lets the scenario end.

def command_fails(engine, fake_core):
    fake_core.raises("tick_once", ValueError("boom"))
    engine.create_tree_from_text(XML, "t")
    return lambda: engine.tick_once("t"), RuntimeError, lambda: None


def worker_gone(engine, fake_core):
    fake_core.raises("create_tree_from_text", ValueError("bad"))
    engine.create_tree_from_text(XML, "t")
    with pytest.raises(RuntimeError):
        call_with_timeout(engine.tick_once, "t")  # takes the worker's failure report
    return lambda: engine.tick_once("t"), RuntimeError, lambda: None


def stop_begun(engine, fake_core, then="command"):
    gate, _, stopping = stop_while_loading(engine, fake_core)

    def finish():
        gate.open()
        assert stopping.result() is None

    call = (lambda: engine.tick_once("t")) if then == "command" else (lambda: engine.stop_tree("t"))
    return call, ValueError, finish


def second_stop(engine, fake_core):
    return stop_begun(engine, fake_core, then="stop")


@pytest.mark.parametrize("scenario", [command_fails, worker_gone, stop_begun, second_stop],
                         ids=["command-failed", "worker-gone", "command-after-stop", "second-stop"])
def test_a_sink_may_call_the_engine_on_an_error_line(engine, fake_core, asking_sink, scenario):
    call, error, finish = scenario(engine, fake_core)
    asking_sink.clear()
    with pytest.raises(error):
        call_with_timeout(call)
    assert asking_sink, "the sink saw no error line"
    if scenario is command_fails:
        # The dispatch line comes from the tree's own worker, which can't ask itself;
        # the sender's line comes after the gate and the lock were let go.
        assert asking_sink == [RuntimeError, {"tree_name": "Fake"}]
    finish()
