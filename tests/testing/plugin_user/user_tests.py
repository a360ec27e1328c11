# A test module written as a user of kestrun.testing writes one; test_plugin.py runs it with pytest.
import threading

from kestrun.core import NodeStatus
from kestrun.engine.thread_engine import ThreadEngine
from kestrun.monitor import StatisticsObserver
from kestrun.testing import ManualClock, assert_statistics, assert_transitions

pytest_plugins = ["kestrun.testing"]

SLEEPER = '<root BTCPP_format="4"><BehaviorTree ID="T"><Sleep name="nap" msec="1000"/></BehaviorTree></root>'
workers_seen: list[threading.Thread] = []


def test_the_engine_runs_on_the_clock_when_the_test_asks_for_both(engine: ThreadEngine, clock: ManualClock) -> None:
    assert engine.clock is clock
    tree = engine.create_tree_from_text(SLEEPER, "sleeper")
    observer = StatisticsObserver(engine, tree)
    assert engine.tick_once(tree) is NodeStatus.RUNNING
    clock.advance(1.0)
    assert engine.tick_once(tree) is NodeStatus.SUCCESS
    assert_transitions(observer, [("nap", "RUNNING"), ("nap", "SUCCESS")])
    assert_transitions(observer, [("nap", "RUNNING"), ("nap", "SUCCESS"), ("nap", "IDLE")], include_idle=True)
    assert_statistics(observer, "nap", transitions_count=2, success_count=1, last_result="SUCCESS")


def test_without_the_clock_the_engine_reads_real_time(engine: ThreadEngine) -> None:
    assert engine.clock is None
    tree = engine.create_tree_from_text(SLEEPER, "left running")
    assert engine.tick_once(tree) is NodeStatus.RUNNING  # left running: teardown stops it
    workers_seen.append(engine.trees[tree]["thread"])


def test_teardown_stopped_every_tree_and_its_worker() -> None:
    assert len(workers_seen) == 1 and not workers_seen[0].is_alive()
