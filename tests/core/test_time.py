"""Sleep, Delay and Timeout are timers: ticks never wait, tick loops sleep until something is due."""

import threading
import time

import pytest

from kestrun.core import NodeStatus, TreeInterrupted

from .core_helpers import tick_until_success_ended_by_a_signal, tree_xml


class Counting:
    """An action returning `results` in turn (the last one from then on), counting calls and halts."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = 0
        self.halts = 0

    def __call__(self, node):
        self.calls += 1
        return self.results.pop(0) if len(self.results) > 1 else self.results[0]

    def halt(self, node):
        self.halts += 1


def load(engine, body, **actions):
    for action_id, functor in actions.items():
        engine.register_action_behavior(action_id, functor, [])
    engine.create_tree_from_text(tree_xml(body))


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def test_sleep_never_blocks_a_tick_and_loops_sleep_instead_of_spinning(engine):
    load(engine, '<Sleep msec="60"/>')
    status, elapsed = timed(engine.tick_once)
    assert status is NodeStatus.RUNNING and elapsed < 0.03
    ticks, elapsed = timed(engine.tick_until_success)
    assert elapsed >= 0.05
    assert ticks <= 5  # a busy loop would tick thousands of times


def test_sleep_of_zero_succeeds_at_once(engine):
    load(engine, '<Sleep msec="0"/>')
    assert engine.tick_once() is NodeStatus.SUCCESS


def test_delay_ticks_its_child_once_the_time_has_passed(engine):
    act = Counting(NodeStatus.SUCCESS)
    load(engine, '<Delay delay_msec="40"><Act/></Delay>', Act=act)
    assert engine.tick_once() is NodeStatus.RUNNING and act.calls == 0
    _, elapsed = timed(engine.tick_until_success)
    assert act.calls == 1 and elapsed >= 0.035


def test_delay_of_zero_finishes_within_one_tick_once(engine):
    act = Counting(NodeStatus.SUCCESS)
    load(engine, '<Delay delay_msec="0"><Act/></Delay>', Act=act)
    assert engine.tick_once() is NodeStatus.SUCCESS and act.calls == 1
    assert engine.get_tree_status()["tick_count"] == 2  # the expired timer woke the tree once


def test_timeout_halts_a_child_that_runs_too_long(engine):
    wait = Counting(NodeStatus.RUNNING)
    load(engine, '<Timeout msec="40"><Wait/></Timeout>', Wait=wait)
    _, elapsed = timed(engine.tick_until_failure)
    assert elapsed >= 0.035 and wait.halts == 1
    assert wait.calls <= 10  # polled every few milliseconds, not spun


def test_timeout_lets_a_quick_child_finish(engine):
    work = Counting(NodeStatus.RUNNING, NodeStatus.SUCCESS)
    load(engine, '<Timeout msec="1000"><Work/></Timeout>', Work=work)
    assert engine.tick_until_success() == 2 and work.halts == 0


def test_halting_a_sleep_cancels_its_timer(engine):
    load(engine, '<ReactiveSequence><Guard/><Sleep msec="80"/></ReactiveSequence>',
         Guard=lambda node: NodeStatus.FAILURE if engine.get_blackboard_data("stop") else NodeStatus.SUCCESS)
    engine.tick_once()
    engine.set_blackboard_data("stop", True)
    assert engine.tick_once() is NodeStatus.FAILURE
    time.sleep(0.05)
    engine.set_blackboard_data("stop", False)
    assert engine.tick_once() is NodeStatus.RUNNING  # a new sleep, not the rest of the old one
    _, elapsed = timed(engine.tick_until_success)
    assert elapsed >= 0.06


def test_reset_tree_cancels_a_timer(engine):
    load(engine, '<Sleep msec="60"/>')
    engine.tick_once()
    time.sleep(0.04)
    engine.reset_tree()
    _, elapsed = timed(engine.tick_until_success)
    assert elapsed >= 0.05  # a whole new sleep


def test_a_wake_up_during_a_tick_makes_tick_once_tick_again(engine):
    calls = []

    def eager(node):
        calls.append(node)
        if len(calls) == 1:
            node.emitWakeUpSignal()
            return NodeStatus.RUNNING
        return NodeStatus.SUCCESS

    load(engine, "<Eager/>", Eager=eager)
    assert engine.tick_once() is NodeStatus.SUCCESS and len(calls) == 2
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    calls[0].emitWakeUpSignal()  # harmless once its tree is gone


def test_other_threads_run_while_a_loop_sleeps(engine):
    act = Counting(NodeStatus.SUCCESS)
    load(engine, '<Sequence><Act/><Sleep msec="150"/></Sequence>', Act=act)
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        engine.tick_until_success()
    finally:
        stop.set()
        thread.join(timeout=5)
    assert counted[0] > 10000


def test_interrupt_wakes_a_loop_sleeping_on_a_timer(engine):
    load(engine, '<Sleep msec="10000"/>')
    timer = threading.Timer(0.1, engine.interrupt)
    timer.start()
    try:
        with pytest.raises(TreeInterrupted):
            engine.tick_until_success()
    finally:
        timer.cancel()
        timer.join(timeout=5)
    assert engine.tick_once() is NodeStatus.RUNNING  # the sleep goes on


def test_a_signal_reaches_a_loop_sleeping_on_a_timer(engine):
    load(engine, '<Sleep msec="10000"/>')
    start = time.perf_counter()
    tick_until_success_ended_by_a_signal(engine)
    assert time.perf_counter() - start < 5
