"""The core beside other Python threads: the GIL while ticking, and interrupting a tick loop."""

import sys
import threading
import time

import pytest

from kestrun.core import NodeStatus, TreeInterrupted
from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import tree_xml


def busy_millisecond(node=None):
    start = time.perf_counter()
    while time.perf_counter() - start < 0.001:
        pass
    return NodeStatus.SUCCESS


def sleeper_delay(background):
    """How long a 0.2 s sleep takes while `background()` runs in a loop on another thread."""
    stop = threading.Event()

    def run():
        while not stop.is_set():
            background()

    thread = threading.Thread(target=run)
    thread.start()
    try:
        time.sleep(0.02)
        start = time.perf_counter()
        time.sleep(0.2)
        return time.perf_counter() - start
    finally:
        stop.set()
        thread.join(timeout=5)


def test_a_ticking_thread_lets_a_sleeper_wake_as_plain_python_does(engine):
    engine.register_action_behavior("Busy", busy_millisecond, [])
    engine.create_tree_from_text(tree_xml("<Sequence><Busy/><AlwaysSuccess/><Busy/></Sequence>"))
    plain = sleeper_delay(busy_millisecond)
    ticking = sleeper_delay(engine.tick_once)
    assert ticking < 2 * plain + 0.05, (ticking, plain)


NEVER_SUCCEEDS = {
    "native": ("<Inverter><AlwaysSuccess/></Inverter>", {}),
    "python action, RUNNING for ever": ("<Sequence><AlwaysSuccess/><Wait/></Sequence>", {"Wait": lambda node: NodeStatus.RUNNING}),
}


@pytest.mark.parametrize("body, actions", NEVER_SUCCEEDS.values(), ids=NEVER_SUCCEEDS.keys())
def test_interrupt_from_another_thread_ends_an_endless_loop(engine, body, actions):
    for action_id, functor in actions.items():
        engine.register_action_behavior(action_id, functor, [])
    engine.create_tree_from_text(tree_xml(body))
    timer = threading.Timer(0.1, engine.interrupt)
    timer.start()
    try:
        with pytest.raises(TreeInterrupted, match="^tick loop interrupted$") as raised:
            engine.tick_until_success()
    finally:
        timer.cancel()
        timer.join(timeout=5)
    assert isinstance(raised.value, RuntimeError)


def test_interrupt_is_sticky_until_cleared(engine):
    calls = []
    engine.register_action_behavior("Count", lambda node: calls.append(1) or NodeStatus.RUNNING, [])
    engine.create_tree_from_text(tree_xml("<Count/>"))
    engine.interrupt()
    for loop in (lambda: engine.tick_n_times(5), engine.tick_until_success, engine.tick_until_failure):
        calls.clear()
        with pytest.raises(TreeInterrupted):
            loop()
        assert len(calls) == 1
    assert engine.tick_once() is NodeStatus.RUNNING  # a single tick is no loop
    assert engine.get_tree_status()["nodes"][0]["status"] is NodeStatus.RUNNING  # left as the tick left it
    engine.clear_interrupt()
    assert engine.tick_n_times(3) == [NodeStatus.RUNNING] * 3


def test_native_ticks_make_no_python_objects(engine):
    engine.create_tree_from_text(tree_xml(
        '<Sequence><Script code="x := x + 1; s := \'n\' .. x"/><ScriptCondition code="x &gt; 0"/>'
        '<Switch2 variable="{x}" case_1="1" case_2="2"><AlwaysSuccess/><AlwaysSuccess/><AlwaysSuccess/></Switch2>'
        '<Repeat num_cycles="3"><Sleep msec="0"/></Repeat><AlwaysSuccess _skipIf="x &lt; 0" _post="y := x"/></Sequence>'
    ))
    engine.set_blackboard_data("x", 0)
    engine.tick_n_times(5)
    before = sys.getallocatedblocks()
    for _ in range(300):
        engine.tick_once()
    assert sys.getallocatedblocks() - before < 20
    assert engine.get_blackboard_data("x") == 305
