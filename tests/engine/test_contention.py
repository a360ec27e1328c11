"""A thread waiting for the interpreter lock gets it as soon as it would beside plain
Python code, whatever the engine's threads do meanwhile: tick a tree whose Python
action computes (on a caller's commands, or in the worker's own loop), or hand short
commands back and forth. Compared with plain Python measured in the same run."""

import threading
import time

import pytest

import kestrun.engine.thread_engine as te
from kestrun.core import NodeStatus

SLEEP = 0.15  # each of the sleeper's sleeps
SLEEPS = 4    # one after another
CAP = 6.0     # the busy loop ends by itself then, so a starved sleeper still returns
BOUND = 3.0   # how much longer than beside plain Python the sleep may take (starved, it was 50x)

ACTION_XML = '<root BTCPP_format="4"><BehaviorTree ID="Work"><Busy/></BehaviorTree></root>'
IDLE_XML = '<root BTCPP_format="4"><BehaviorTree ID="Idle"><AlwaysSuccess/></BehaviorTree></root>'


def busy_action(done):
    """Computes for about a millisecond; SUCCESS once done() says so."""

    def busy(node):
        end = time.perf_counter() + 0.001
        while time.perf_counter() < end:
            pass
        return NodeStatus.SUCCESS if done() else NodeStatus.FAILURE

    return busy


def sleeper_delay(loop):
    """How long SLEEPS sleeps of SLEEP seconds take on one thread while `loop(done)`
    runs on another until done() is true: once the sleeper is back, or after CAP
    seconds, so that a starved sleeper still returns."""
    slept = threading.Event()
    give_up = time.perf_counter() + CAP
    done = lambda: slept.is_set() or time.perf_counter() > give_up
    busy = threading.Thread(target=loop, args=(done,), daemon=True)
    busy.start()
    took = []

    def sleeper():
        time.sleep(0.05)  # the loop is going
        start = time.perf_counter()
        for _ in range(SLEEPS):
            time.sleep(SLEEP)
        took.append(time.perf_counter() - start)
        slept.set()

    sleeping = threading.Thread(target=sleeper, daemon=True)
    sleeping.start()
    sleeping.join(CAP + 10)
    busy.join(CAP + 10)
    assert not busy.is_alive() and not sleeping.is_alive(), "the loop or the sleeper did not end"
    return took[0]


def until_done(done, call):
    while not done():
        call()


@pytest.fixture(scope="module")
def plain_delay():
    def loop(done):
        until_done(done, lambda: busy_action(done)(None))

    return sleeper_delay(loop)


@pytest.fixture
def real_engine():
    engine = te.ThreadEngine()
    box = {}
    engine.register_action_behavior("Busy", lambda node: box["busy"](node), [])
    engine.create_tree_from_text(ACTION_XML, "busy")
    engine.create_tree_from_text(IDLE_XML, "idle")
    yield engine, box
    stopping = threading.Thread(target=engine.stop_all_trees, daemon=True)
    stopping.start()
    stopping.join(10)


DRIVES = {
    "tick_once from a caller": lambda engine, done: until_done(done, lambda: engine.tick_once("busy")),
    "tick_until_success on the worker": lambda engine, done: engine.tick_until_success("busy"),
    "short commands from a caller": lambda engine, done: until_done(done, lambda: engine.get_tree_status("idle")),
}


@pytest.mark.parametrize("drive", DRIVES)
def test_a_sleeper_wakes_beside_the_engine_as_beside_plain_python(real_engine, plain_delay, drive):
    engine, box = real_engine

    def loop(done):
        box["busy"] = busy_action(done)
        DRIVES[drive](engine, done)

    delay = sleeper_delay(loop)
    assert delay / plain_delay < BOUND, f"{delay:.3f} s against {plain_delay:.3f} s beside plain Python"
