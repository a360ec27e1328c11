"""The core beside other Python threads: the GIL while ticking, and interrupting a tick loop."""

import threading
import time

import pytest

from kestrun.core import NodeStatus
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
