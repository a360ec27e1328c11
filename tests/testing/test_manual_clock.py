"""The manual clock under every timed node: due exactly when it says, woken as by real time."""

import pytest

from bounded import BackgroundCall, wait_until
from kestrun._core import ManualClock, NodeStatus, SequentialEngine
from kestrun.engine.thread_engine import ThreadEngine
from kestrun.testing import TestNodeConfig

from .helpers import tree

MOCKED = TestNodeConfig(return_status=NodeStatus.SUCCESS, async_delay=1.0)


def on_clock(clock, xml):
    engine = SequentialEngine(clock=clock)
    engine.add_substitution_rule("mocked", MOCKED)
    engine.create_tree_from_text(xml)
    return engine


@pytest.mark.parametrize("body, seconds, result", [
    ('<Sleep msec="1000"/>', 1.0, NodeStatus.SUCCESS),
    ('<Delay delay_msec="1000"><AlwaysSuccess/></Delay>', 1.0, NodeStatus.SUCCESS),
    ('<Timeout msec="1000"><Sleep msec="600000"/></Timeout>', 1.0, NodeStatus.FAILURE),
    # a ten-minute Timeout, and a child that would take twenty
    ('<Timeout msec="600000"><Sleep msec="1200000"/></Timeout>', 600.0, NodeStatus.FAILURE),
    ('<Timeout msec="600000"><AlwaysSuccess name="mocked"/></Timeout>', 1.0, NodeStatus.SUCCESS),
    ('<AlwaysSuccess name="mocked"/>', 1.0, NodeStatus.SUCCESS),
    ('<Sequence><Sleep msec="250"/><Sleep msec="750"/></Sequence>', 1.0, NodeStatus.SUCCESS),
])
def test_a_timer_is_due_exactly_when_the_clock_reaches_it(clock, body, seconds, result):
    engine = on_clock(clock, tree(body))
    assert engine.tick_once() is NodeStatus.RUNNING
    # a microsecond short of it, however often the tree is ticked, it is not due
    for step in (seconds / 4, seconds / 4, seconds / 2 - 1e-6):
        clock.advance(step)
        assert engine.tick_once() is NodeStatus.RUNNING, clock.now()
    clock.advance(1e-6)
    assert engine.tick_once() is result
    assert clock.pending_timers == 0


def test_a_halt_cancels_the_pending_timer(clock):
    engine = on_clock(clock, tree('<Timeout msec="500"><Sleep msec="1000"/></Timeout>'))
    assert engine.tick_once() is NodeStatus.RUNNING
    assert clock.pending_timers == 2  # the Timeout's and the Sleep's
    clock.advance(0.5)
    assert engine.tick_once() is NodeStatus.FAILURE  # the Sleep was halted
    assert clock.pending_timers == 0
    # a new run starts its timers afresh, from now
    assert engine.tick_once() is NodeStatus.RUNNING
    clock.advance(0.499)
    assert engine.tick_once() is NodeStatus.RUNNING


@pytest.mark.parametrize("stop", ["reset_tree", "new tree"])
def test_a_test_node_left_running_keeps_no_timer(clock, stop):
    engine = on_clock(clock, tree('<AlwaysSuccess name="mocked"/>'))
    assert engine.tick_once() is NodeStatus.RUNNING
    if stop == "reset_tree":
        engine.reset_tree()
    else:
        engine.create_tree_from_text(tree("<AlwaysSuccess/>"))
    assert clock.pending_timers == 0


def test_two_trees_on_one_clock_keep_their_own_timers(clock):
    short, long = on_clock(clock, tree('<Sleep msec="1000"/>')), on_clock(clock, tree('<Sleep msec="2000"/>'))
    assert (short.tick_once(), long.tick_once()) == (NodeStatus.RUNNING, NodeStatus.RUNNING)
    clock.advance(1.0)
    assert (short.tick_once(), long.tick_once()) == (NodeStatus.SUCCESS, NodeStatus.RUNNING)
    clock.advance(1.0)
    assert long.tick_once() is NodeStatus.SUCCESS
    # another clock's time is not theirs
    other = ManualClock()
    elsewhere = on_clock(other, tree('<Sleep msec="1000"/>'))
    assert elsewhere.tick_once() is NodeStatus.RUNNING
    clock.advance(5.0)
    assert elsewhere.tick_once() is NodeStatus.RUNNING


def test_a_tick_loop_waits_for_the_clock_and_wakes_when_it_is_advanced(clock):
    """tick_until_success sleeps (GIL let go) until advance() makes its timer due."""
    engine = on_clock(clock, tree('<Sequence><Sleep msec="60000"/><AlwaysSuccess name="mocked"/></Sequence>'))
    loop = BackgroundCall(engine.tick_until_success)
    wait_until(lambda: clock.pending_timers == 1, "the Sleep's timer", timeout=10, poll=0.001)
    clock.advance(59.0)
    assert not loop.done()  # however long it has waited in real time, 59 s are not 60
    clock.advance(1.0)  # the Sleep ends, the mocked node starts its own second
    wait_until(lambda: clock.pending_timers == 1, "the mocked node's timer", timeout=10, poll=0.001)
    assert not loop.done()
    clock.advance(1.0)
    assert loop.result(timeout=10) >= 2


def test_a_thread_engine_runs_its_trees_on_its_clock(clock):
    engine = ThreadEngine(clock=clock)
    try:
        assert engine.clock is clock
        first = engine.create_tree_from_text(tree('<Timeout msec="600000"><Sleep msec="1200000"/></Timeout>'))
        second = engine.create_tree_from_text(tree('<Sleep msec="1000"/>'))
        loop = BackgroundCall(engine.tick_until_failure, first)
        assert engine.tick_once(second) is NodeStatus.RUNNING
        wait_until(lambda: clock.pending_timers == 3, "three timers", timeout=10, poll=0.001)
        clock.advance(1.0)
        assert engine.tick_once(second) is NodeStatus.SUCCESS
        assert not loop.done()
        clock.advance(599.0)
        assert loop.result(timeout=10) >= 1  # the ten-minute Timeout, in no time
    finally:
        engine.stop_all_trees()


def test_a_thread_engine_refuses_a_clock_the_core_does_not_take():
    with pytest.raises(TypeError):
        ThreadEngine(clock="not a clock")


@pytest.mark.parametrize("seconds", [-1.0, float("inf"), float("nan")])
def test_time_only_moves_forward(seconds):
    clock = ManualClock()
    with pytest.raises(ValueError):
        clock.advance(seconds)
    assert clock.now() == 0.0
