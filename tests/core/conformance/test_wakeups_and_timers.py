"""tickOnce's re-tick on a wake-up, the two loops that differ here on purpose, and timers halted.

These follow BehaviorTree.CPP's source (Tree::tickRoot, RepeatNode, RetryNode, SleepNode)
rather than one of its tests: Repeat and RetryUntilSuccessful return RUNNING and ask for a
wake-up after each quick cycle, and tickOnce ticks the root again at once.
"""

import time

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, cases, single
from .trees import step, wrap

CASES = {
    "a ReactiveSequence guard is ticked before each cycle of a Repeat": (
        single(wrap("ReactiveSequence", step("guard"), wrap("Repeat", step("a"), num_cycles="3"))),
        [("plan", {"guard": "S", "a": "S"}), ("tick", "S"), ("calls", ["guard", "a", "guard", "a", "guard", "a"])],
    ),
    "a ReactiveSequence guard is ticked before each attempt of a RetryUntilSuccessful": (
        single(wrap("ReactiveSequence", step("guard"), wrap("RetryUntilSuccessful", step("a"), num_attempts="3"))),
        [("plan", {"guard": "S", "a": "F"}), ("tick", "F"), ("calls", ["guard", "a", "guard", "a", "guard", "a"])],
    ),
    "a guard failing between two cycles halts the Repeat within the same tickOnce": (
        single(wrap("ReactiveSequence", step("guard"), wrap("Repeat", step("a"), num_cycles="3"))),
        [("plan", {"guard": "SF", "a": "S"}), ("tick", "F"), ("calls", ["guard", "a", "guard"]), ("status", {"a": "I", "Repeat": "I"})],
    ),
    "Repeat counts its cycles across a RUNNING child": (
        single(wrap("Repeat", step("a"), num_cycles="2")),
        [("plan", {"a": "SR"}), ("tick", "R"), ("calls", ["a", "a"]), ("plan", {"a": "S"}), ("tick", "S"), ("calls", ["a"])],
    ),
    # decided here: a tick always ends, so an endless Repeat gives RUNNING after each completed
    # cycle (BehaviorTree.CPP's tickOnce would tick it again for ever)
    "Repeat num_cycles=-1 gives RUNNING after each cycle": (
        single(wrap("Repeat", step("a"), num_cycles="-1")),
        [("plan", {"a": "S"}), ("tick", "R"), ("calls", ["a"]), ("tick", "R"), ("calls", ["a"])],
    ),
    # decided here, as above, for an endless RetryUntilSuccessful over a failing child
    "RetryUntilSuccessful num_attempts=-1 gives RUNNING after each attempt": (
        single(wrap("RetryUntilSuccessful", step("a"), num_attempts="-1")),
        [("plan", {"a": "F"}), ("tick", "R"), ("calls", ["a"]), ("plan", {"a": "S"}), ("tick", "S"), ("calls", ["a"])],
    ),
    # decided here: reset_tree returns every node to its initial state, memory included
    # (BehaviorTree.CPP's haltTree keeps SequenceWithMemory's place and would tick b only)
    "reset_tree forgets SequenceWithMemory's place": (
        single(wrap("SequenceWithMemory", step("a"), step("b"))),
        [("plan", {"a": "S", "b": "R"}), ("tick", "R"), ("calls", ["a", "b"]), ("reset",), ("tick", "R"), ("calls", ["a", "b"])],
    ),
    # SequenceWithMemory, too, asks for a wake-up after a quick child, so the guard comes back in between
    "a parent halting SequenceWithMemory keeps its place": (
        single(wrap("ReactiveSequence", step("guard"), wrap("SequenceWithMemory", step("a"), step("b")))),
        [
            ("plan", {"guard": "S", "a": "S", "b": "R"}),
            ("tick", "R"),
            ("calls", ["guard", "a", "guard", "b"]),
            ("plan", {"guard": "F"}),
            ("tick", "F"),
            ("calls", ["guard"]),
            ("plan", {"guard": "S", "b": "S"}),
            ("tick", "S"),
            ("calls", ["guard", "b"]),
        ],
    ),
}


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_wakeups(xml, steps):
    Bench().play_case(xml, steps)


def test_sleep_is_running_until_its_time_and_never_blocks_a_tick():
    bench = Bench()
    bench.load(single(wrap("Sequence", '<Sleep msec="200"/>', "<TestA/>")))
    start = time.monotonic()
    assert bench.tick() is NodeStatus.RUNNING
    assert bench.tick() is NodeStatus.RUNNING
    assert time.monotonic() - start < 0.15
    assert bench.run() is NodeStatus.SUCCESS
    assert time.monotonic() - start >= 0.2
    assert bench.ticks["TestA"] == 1


@pytest.mark.parametrize("element", ['<Sleep msec="300"/>', '<Delay delay_msec="300"><AlwaysSuccess/></Delay>'])
def test_a_halted_timer_starts_afresh(element):
    # SleepNode::halt and DelayNode::halt cancel the timer; the next start waits the full time again
    bench = Bench()
    bench.load(single(element))
    assert bench.tick() is NodeStatus.RUNNING
    time.sleep(0.2)
    bench.engine.reset_tree()
    restart = time.monotonic()
    assert bench.tick() is NodeStatus.RUNNING
    time.sleep(0.15)
    assert bench.tick() is NodeStatus.RUNNING
    assert bench.run() is NodeStatus.SUCCESS
    assert time.monotonic() - restart >= 0.3


def test_tick_until_success_waits_for_a_sleep():
    # tickWhileRunning sleeps until the timer fires instead of returning early
    bench = Bench()
    bench.load(single('<Sleep msec="50"/>'))
    start = time.monotonic()
    bench.engine.tick_until_success()
    assert time.monotonic() - start >= 0.05
    assert bench.engine.get_tree_status()["status"] is NodeStatus.SUCCESS
