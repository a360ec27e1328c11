# Assertions a user's test gets wrong: test_plugin.py reads how they fail.
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine
from kestrun.monitor import StatisticsObserver
from kestrun.testing import assert_statistics, assert_transitions

pytest_plugins = ["kestrun.testing"]

FALLBACK = ('<root BTCPP_format="4"><BehaviorTree ID="T"><Fallback>'
            '<AlwaysFailure name="first"/><AlwaysSuccess name="second"/></Fallback></BehaviorTree></root>')


def ran() -> StatisticsObserver:
    engine = SequentialEngine()
    engine.create_tree_from_text(FALLBACK)
    observer = StatisticsObserver(engine)
    assert engine.tick_once() is NodeStatus.SUCCESS
    return observer


def test_wrong_order() -> None:
    assert_transitions(ran(), [("second", "SUCCESS"), ("first", "FAILURE")])


def test_wrong_count() -> None:
    assert_statistics(ran(), "first", failure_count=2)


def test_unknown_path() -> None:
    assert_transitions(ran(), [("third", "SUCCESS")])
