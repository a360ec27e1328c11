"""StatisticsObserver against BehaviorTree.CPP's TreeObserver and its tutorial's figures."""

import pytest

from kestrun._core import NodeStatus, SequentialEngine
from kestrun.engine.thread_engine import ThreadEngine
from kestrun.monitor import StatisticsObserver
from kestrun.testing import TestNodeConfig

from .helpers import tree

# The tree of BehaviorTree.CPP's observer tutorial ("Loggers and Observer").
TUTORIAL_XML = tree(
    '<Sequence><Fallback><AlwaysFailure name="failing_action"/><SubTree ID="SubTreeA" name="mysub"/></Fallback>'
    '<AlwaysSuccess name="last_action"/></Sequence>',
    '<BehaviorTree ID="SubTreeA"><Sequence><AlwaysSuccess name="action_subA"/>'
    '<SubTree ID="SubTreeB" name="sub_nested"/><SubTree ID="SubTreeB"/></Sequence></BehaviorTree>',
    '<BehaviorTree ID="SubTreeB"><AlwaysSuccess name="action_subB"/></BehaviorTree>')

# uid -> full path, and the transitions/successes/failures it prints after one run.
TUTORIAL_FIGURES = {
    1: ("Sequence::1", 2, 1, 0),
    2: ("Fallback::2", 2, 1, 0),
    3: ("failing_action", 1, 0, 1),
    4: ("mysub", 2, 1, 0),
    5: ("mysub/Sequence::5", 2, 1, 0),
    6: ("mysub/action_subA", 1, 1, 0),
    7: ("mysub/sub_nested", 2, 1, 0),
    8: ("mysub/sub_nested/action_subB", 1, 1, 0),
    9: ("mysub/SubTreeB::9", 2, 1, 0),
    10: ("mysub/SubTreeB::9/action_subB", 1, 1, 0),
    11: ("last_action", 1, 1, 0),
}


def figures(observer):
    return {uid: (observer.uid_to_path()[uid], s.transitions_count, s.success_count, s.failure_count)
            for uid, s in observer.statistics().items()}


@pytest.mark.parametrize("kind", ["SequentialEngine", "ThreadEngine"])
def test_the_tutorial_tree_gives_the_tutorial_figures(kind):
    if kind == "SequentialEngine":
        engine = SequentialEngine()
        engine.create_tree_from_text(TUTORIAL_XML)
        observer = StatisticsObserver(engine)
        run = engine.tick_until_success
    else:
        engine = ThreadEngine()
        tree_id = engine.create_tree_from_text(TUTORIAL_XML)
        observer = StatisticsObserver(engine, tree_id)
        run = lambda: engine.tick_until_success(tree_id)  # noqa: E731
    try:
        assert observer.path_to_uid() == {path: uid for uid, (path, *_) in TUTORIAL_FIGURES.items()}
        run()
        assert figures(observer) == TUTORIAL_FIGURES
        last = observer.get_statistics("last_action")
        assert last == observer.get_statistics(11)
        assert (last.current_status, last.last_result) == (NodeStatus.IDLE, NodeStatus.SUCCESS)
        assert observer.missed == 0
    finally:
        observer.close()
        if kind == "ThreadEngine":
            engine.stop_all_trees()


def test_counting_starts_when_the_observer_is_made_and_again_at_reset():
    engine = SequentialEngine()
    engine.create_tree_from_text(TUTORIAL_XML)
    engine.tick_once()
    observer = StatisticsObserver(engine)
    assert all(s.transitions_count == 0 for s in observer.statistics().values())
    engine.tick_once()
    engine.tick_once()
    assert observer.get_statistics("failing_action").failure_count == 2
    observer.reset()
    engine.tick_once()
    assert figures(observer) == TUTORIAL_FIGURES


def test_a_node_keeps_its_last_result_and_where_it_stands_now():
    results = iter([NodeStatus.FAILURE, NodeStatus.RUNNING, NodeStatus.SUCCESS])
    engine = SequentialEngine()
    engine.add_substitution_rule("a", TestNodeConfig(complete_func=lambda: next(results)))
    engine.create_tree_from_text(tree('<AlwaysSuccess name="a"/>'))
    observer = StatisticsObserver(engine)
    engine.tick_once()
    failed = observer.get_statistics("a")
    assert (failed.current_status, failed.last_result, failed.failure_count) == (
        NodeStatus.IDLE, NodeStatus.FAILURE, 1)
    engine.tick_once()
    running = observer.get_statistics("a")
    # RUNNING counts as a transition but is no result
    assert (running.current_status, running.last_result, running.transitions_count) == (
        NodeStatus.RUNNING, NodeStatus.FAILURE, 2)
    # made while the node runs, an observer starts from RUNNING
    late = StatisticsObserver(engine)
    assert late.get_statistics("a").current_status is NodeStatus.RUNNING
    engine.tick_once()
    done = observer.get_statistics("a")
    assert (done.last_result, done.success_count, done.failure_count, done.transitions_count) == (
        NodeStatus.SUCCESS, 1, 1, 3)
    assert done.last_timestamp >= running.last_timestamp >= failed.last_timestamp
    assert late.get_statistics("a").success_count == 1
    assert observer.transitions()[:3] == [("a", NodeStatus.FAILURE), ("a", NodeStatus.IDLE),
                                          ("a", NodeStatus.RUNNING)]


def test_a_node_is_named_by_its_path_or_its_uid_only():
    engine = SequentialEngine()
    engine.create_tree_from_text(TUTORIAL_XML)
    observer = StatisticsObserver(engine)
    for wrong in ("action_subA", "nowhere", 0, 12):
        with pytest.raises(KeyError):
            observer.get_statistics(wrong)
    with pytest.raises(TypeError, match="tree_id"):
        StatisticsObserver(ThreadEngine())


def test_a_closed_observer_keeps_what_it_counted():
    engine = SequentialEngine()
    engine.create_tree_from_text(TUTORIAL_XML)
    with StatisticsObserver(engine) as observer:
        engine.tick_once()
    engine.tick_once()
    assert figures(observer) == TUTORIAL_FIGURES
