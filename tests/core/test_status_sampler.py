"""StatusSampler: the statuses of many trees in one read, only the trees that moved, and trees that
stop while it reads."""

import threading
import time

from kestrun import _core
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

WAIT = 10

TREE = """<root BTCPP_format="4"><BehaviorTree ID="T{}">
  <Sequence name="top"><AlwaysSuccess/><Script code="n := 1"/></Sequence>
</BehaviorTree></root>"""
RUNNING_TREE = """<root BTCPP_format="4"><BehaviorTree ID="R">
  <Sequence name="top"><AlwaysSuccess/><Hold/></Sequence>
</BehaviorTree></root>"""


def engine(xml):
    made = SequentialEngine()
    made.register_action_behavior("Hold", lambda node: NodeStatus.RUNNING, [])
    made.create_tree_from_text(xml)
    return made


def test_a_read_gives_each_tree_once_then_only_those_that_moved():
    engines = [engine(TREE.format(i)) for i in range(3)]
    sampler = _core.StatusSampler()
    for key, made in enumerate(engines):
        sampler.watch(key, made.observer())
    first = sampler.read()
    assert [(key, codes, count) for key, codes, count, *_ in first] == [(k, bytes(3), 0) for k in range(3)]
    assert sampler.read() == []  # nothing moved
    engines[1].tick_once()
    (key, codes, count, ticking, current, began, took), = sampler.read()
    # a finished run: every node IDLE after SUCCESS (10 + 2), as Groot2 encodes it
    assert (key, codes, count, ticking, current) == (1, bytes([12, 12, 12]), 1, False, None)
    assert began > 1e9 and took >= 0
    assert sampler.read() == []
    sampler.unwatch(0)
    engines[0].tick_once()
    assert sampler.read() == [] and len(sampler) == 2


def test_the_codes_are_the_observers_status_bytes():
    made = engine(RUNNING_TREE)
    made.tick_once()
    sampler = _core.StatusSampler()
    sampler.watch(7, made.observer())
    (_, codes, *_), = sampler.read()
    assert codes == made.observer().status_bytes(True)[2::3] == bytes([1, 2, 1])


def test_a_tree_that_stops_is_told_once_and_read_no_more():
    made = engine(TREE.format(0))
    sampler = _core.StatusSampler()
    sampler.watch(5, made.observer())
    sampler.read()
    del made
    assert sampler.read() == [(5, None, 0, False, None, None, None)]
    assert sampler.read() == [] and len(sampler) == 0


def test_trees_made_and_dropped_while_it_reads_without_the_gil():
    sampler = _core.StatusSampler()
    stop = threading.Event()
    errors = []

    def churn(base):
        try:
            key = base
            while not stop.is_set():
                made = engine(TREE.format(key))
                sampler.watch(key, made.observer())
                made.tick_once()
                del made  # dropped, maybe while the sampler reads its bytes
                key += 1
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=churn, args=(i * 1_000_000,), daemon=True) for i in range(3)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 0.5
    reads = 0
    while time.monotonic() < deadline:
        for key, codes, *_ in sampler.read():
            assert codes is None or len(codes) == 3
        reads += 1
    stop.set()
    for thread in threads:
        thread.join(WAIT)
        assert not thread.is_alive()
    assert errors == [] and reads > 0


def test_read_moved_names_what_moved_keeps_what_it_found_and_counts_the_roots():
    running, idle = engine(RUNNING_TREE), engine(TREE.format(0))
    sampler = _core.StatusSampler()
    sampler.watch(1, running.observer(), [0, 1, 1])
    sampler.watch(2, idle.observer(), [0, 1, 1])
    running.tick_once()
    idle.observer().set_hook(2, 0, 0, False, NodeStatus.IDLE, True)  # a breakpoint, as Groot2 sets one
    moved, gone, counts, hooked = sampler.read_moved(100.0)
    assert (moved, gone, hooked) == ([1, 2], [], [2])
    assert (counts[1], counts[0], sum(counts)) == (1, 1, 2)  # roots: one RUNNING, one never ran
    latest = sampler.latest([1, 2, 9])
    assert latest[1][:3] == (bytes([1, 2, 1]), 1, False) and latest[1][6] == 100.0  # top > Hold, from then
    assert latest[2][6] is None and 9 not in latest  # nothing running; a key not watched
    running.tick_once()  # the same path: the tick count moves, the time the path began does not
    assert sampler.read_moved(200.0)[0] == [1]
    assert sampler.latest([1])[1][1:2] == (2,) and sampler.latest([1])[1][6] == 100.0
    idle.observer().remove_all_hooks()
    assert sampler.read_moved(250.0)[3] == []
    del idle
    moved, gone, counts, hooked = sampler.read_moved(300.0)
    assert (moved, gone, sum(counts)) == ([], [2], 1)
