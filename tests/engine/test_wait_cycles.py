"""Trees whose actions drive other trees, on the real behaviour-tree core: a ring of
trees waiting on one another is refused at once instead of hanging every worker in it;
a chain without a cycle works."""

import threading

import pytest

from kestrun.core import NodeStatus

from .helpers import TIMEOUT, BackgroundCall

DRIVER_TREE = '<root BTCPP_format="4"><BehaviorTree ID="M"><Drive name="{tree_id}"/></BehaviorTree></root>'
CYCLE = "行为树之间的等待成环: "


def drive(engine, links):
    """Trees t0, t1, ...: the action of tree i does links[i] ("tick", "stop" or None) to
    tree i + 1, the last one to t0. The first time, every action waits until all are
    inside theirs, so that the workers really wait on one another."""
    ids = [f"t{i}" for i in range(len(links))]
    everyone_inside = threading.Barrier(len(links), timeout=TIMEOUT)
    first_time = set(ids)
    refused = []

    def action(node):
        me = node.name
        if me in first_time:
            first_time.discard(me)
            everyone_inside.wait()
        index = ids.index(me)
        link, target = links[index], ids[(index + 1) % len(ids)]
        try:
            if link == "tick":
                engine.tick_once(target)
            elif link == "stop":
                engine.stop_tree(target)
        except RuntimeError as exc:
            refused.append(str(exc))
        return NodeStatus.SUCCESS

    engine.register_action_behavior("Drive", action, [])
    for tree_id in ids:
        engine.create_tree_from_text(DRIVER_TREE.format(tree_id=tree_id), tree_id)
    callers = [BackgroundCall(engine.tick_once, tree_id) for tree_id in ids]
    outcomes = [caller.outcome(timeout=TIMEOUT * 2) for caller in callers]
    return ids, outcomes, refused


def rotations(ids):
    return {" -> ".join(ids[i:] + ids[:i] + [ids[i]]) for i in range(len(ids))}


@pytest.mark.parametrize("links", [["tick", "tick"], ["tick", "tick", "tick"], ["stop", "tick"]],
                         ids=["two-tree-ring", "three-tree-ring", "a-stop-in-the-ring"])
def test_a_ring_is_refused_at_once(real_engine, links):
    ids, outcomes, refused = drive(real_engine, links)
    # Every caller came back (none hangs), and the ring was named by whoever closed it.
    assert all(kind == "value" or isinstance(value, ValueError) for kind, value in outcomes), outcomes
    assert refused
    for message in refused:
        sent_to, _, cycle = message.partition(" 失败: " + CYCLE)
        assert cycle in rotations(ids), message
        assert sent_to.split()[1] == cycle.split(" -> ")[1]


def test_a_chain_without_a_cycle_works(real_engine):
    ids, outcomes, refused = drive(real_engine, ["tick", "tick", None])
    assert refused == []
    assert [value for _, value in outcomes] == [NodeStatus.SUCCESS] * 3
