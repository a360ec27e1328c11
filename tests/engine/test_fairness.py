"""Threads that share the interpreter lock with the engine get their turn.

Callers driving trees back to back each get a share of the commands (the hand-over
between a caller and its tree's worker once kept the lock within one pair, and some
callers got nothing in a second), and a thread that sleeps a millisecond in a loop
beside them wakes about as late as beside the same hand-offs done with queue.Queue.
Only ratios with generous bounds are checked: the machine may be busy."""

import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

import pytest

import kestrun.engine.thread_engine as te

from .helpers import run_python

IDLE_XML = '<root BTCPP_format="4"><BehaviorTree ID="Idle"><AlwaysSuccess/></BehaviorTree></root>'
RUN = 1.0  # seconds of commands per measurement
JOIN = 30.0


def drive(targets, call, duration=RUN, beside=None):
    """Commands done by each caller (one per target) during `duration`, and what
    `beside()` returned, run meanwhile on a thread of its own."""
    callers = list(targets)
    counts = [0] * len(callers)
    stop = threading.Event()
    started = threading.Barrier(len(callers) + 1, timeout=JOIN)

    def caller(i):
        started.wait()
        done = 0
        while not stop.is_set():
            call(callers[i])
            done += 1
        counts[i] = done

    threads = [threading.Thread(target=caller, args=(i,), daemon=True) for i in range(len(callers))]
    for thread in threads:
        thread.start()
    started.wait()
    try:
        if beside is None:
            time.sleep(duration)
            seen = None
        else:
            time.sleep(0.05)
            seen = beside(duration)
    finally:
        stop.set()
        deadline = time.monotonic() + JOIN
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a caller did not finish"
    return counts, seen


@pytest.fixture
def engine():
    engine = te.ThreadEngine()
    yield engine
    stopping = threading.Thread(target=engine.stop_all_trees, daemon=True)
    stopping.start()
    stopping.join(JOIN)


def trees_of(engine, n):
    trees = [engine.create_tree_from_text(IDLE_XML, f"t{i}") for i in range(n)]
    for tree in trees:
        engine.get_tree_status(tree)
    return trees


@pytest.mark.parametrize("trees", [16, 64])
def test_every_caller_of_its_own_tree_gets_a_share(engine, trees):
    counts, _ = drive(trees_of(engine, trees), engine.get_tree_status)
    even = sum(counts) / len(counts)
    # An even split gives 1.0; the lock kept within one pair gave 0.00-0.02.
    assert min(counts) / even > 0.1, f"slowest {min(counts)} of an even {even:.0f}: {sorted(counts)}"


def late_sleeps(duration):
    late = []
    end = time.perf_counter() + duration
    while (start := time.perf_counter()) < end:
        time.sleep(0.001)
        late.append(time.perf_counter() - start - 0.001)
    return statistics.quantiles(late, n=100)[98]


def queue_round_trips(n):
    pairs = [(queue.Queue(), queue.Queue()) for _ in range(n)]

    def serve(requests, replies):
        while requests.get() is not None:
            replies.put(None)

    servers = [threading.Thread(target=serve, args=pair, daemon=True) for pair in pairs]
    for server in servers:
        server.start()

    def call(pair):
        pair[0].put(1)
        pair[1].get()

    def stop():
        for requests, _ in pairs:
            requests.put(None)
        for server in servers:
            server.join(JOIN)

    return pairs, call, stop


ROUNDS = 3  # alternating measurements of each side


def bystander_p99s(trees, tree_call, callers):
    """The sleeping bystander's p99 beside the engine's hand-offs and beside as many
    `queue.Queue` hand-offs: the median of `ROUNDS` measurements of each, taken in turn.
    Beside other busy processes a single p99 of either side is one draw of two levels (under
    1 ms, or a switch interval of 5 ms and more), so one draw against one draw fails by chance."""
    pairs, call, stop = queue_round_trips(callers)
    ours, control = [], []
    try:
        for _ in range(ROUNDS):
            control.append(drive(pairs, call, beside=late_sleeps)[1])
            ours.append(drive(trees, tree_call, beside=late_sleeps)[1])
    finally:
        stop()
    return statistics.median(ours), statistics.median(control)


@pytest.mark.parametrize("callers", [1, 4])
def test_a_sleeping_bystander_wakes_as_beside_queue_hand_offs(engine, callers):
    ours, control = bystander_p99s(trees_of(engine, callers), engine.get_tree_status, callers)
    # Passing the lock straight between a pair's threads made the sleeper wait a switch
    # interval or more each time: p99 17-130 ms against under 1 ms.
    assert ours < 3 * control + 0.005, f"p99 {ours * 1e3:.2f} ms against {control * 1e3:.2f} ms"


# Run in a child: the same measurement on a few CPUs, the mask narrowed only after the
# engine's threads have run on every CPU (the engine must notice the change).
ON_CPUS = """
import json, os, sys
sys.path[:0] = [{root!r}, os.path.join({root!r}, "tests")]
from tests.engine import test_fairness as f
import kestrun.engine.thread_engine as te

engine = te.ThreadEngine()
try:
    trees = f.trees_of(engine, {callers})
    f.drive(trees, engine.get_tree_status, duration=0.2)
    for thread in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(thread), {cpus!r})
        except ProcessLookupError:
            pass  # a thread that ended since the listing (a joined caller's, on its way out)
    ours, control = f.bystander_p99s(trees, engine.get_tree_status, {callers})
finally:
    engine.stop_all_trees()  # else the trees' workers keep the child from exiting
print(json.dumps([ours, control]))
"""


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bystander_on(cpus, callers):
    """The bystander's p99 beside the engine's and beside queue.Queue's hand-offs, measured
    in a child whose threads run on `cpus` only."""
    child = run_python(ON_CPUS.format(root=ROOT, callers=callers, cpus=cpus), timeout=JOIN)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize("callers", [1, 4, 16])
def test_on_two_cpus_a_sleeping_bystander_wakes_as_beside_queue_hand_offs(callers):
    # Callers and workers outnumber the CPUs: spinning waits, and a GIL handed within a
    # pair, kept the CPUs and the GIL from the sleeper (p99 4-120 ms against under 1 ms).
    ours, control = bystander_on(sorted(os.sched_getaffinity(0))[:2], callers)
    assert ours < 3 * control + 0.005, f"p99 {ours * 1e3:.2f} ms against {control * 1e3:.2f} ms"


BUSY_LOOP = """
import os
os.sched_setaffinity(0, {cpus!r})
while True:
    pass
"""


@pytest.fixture
def busy_loops():
    """Starts processes that keep CPUs busy (`busy_loops(cpus, n)`); killed at the end."""
    loops = []

    def start(cpus, n):
        loops.extend(subprocess.Popen([sys.executable, "-c", BUSY_LOOP.format(cpus=cpus)]) for _ in range(n))

    yield start
    for loop in loops:
        loop.kill()
    for loop in loops:
        loop.wait(JOIN)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs four CPUs")
@pytest.mark.parametrize("callers", [1, 4, 16])
def test_beside_busy_processes_a_sleeping_bystander_wakes_as_beside_queue_hand_offs(busy_loops, callers):
    # Two processes spinning on the same four CPUs: counting only its own busy threads,
    # the engine spun beside them and every CPU was taken (p99 3.0-4.5, 22-66 and 17-64 ms
    # with 1, 4 and 16 callers, against 0.17-0.27, 0.40-0.65 and 1.4-1.9 ms).
    cpus = sorted(os.sched_getaffinity(0))[:4]
    busy_loops(cpus, 2)
    ours, control = bystander_on(cpus, callers)
    assert ours < 2 * control + 0.002, f"p99 {ours * 1e3:.2f} ms against {control * 1e3:.2f} ms"
