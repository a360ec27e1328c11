"""The Python-facing types: NodeStatus, SimpleActionNode, BehaviorTreeFactory."""

import enum

import pytest

from kestrun.core import BehaviorTreeFactory, NodeStatus
from kestrun.nodes.action_node import SimpleActionNode


def test_node_status_is_a_real_enum():
    assert issubclass(NodeStatus, enum.Enum)
    assert [member.name for member in NodeStatus] == ["IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"]
    assert NodeStatus["SUCCESS"] is NodeStatus.SUCCESS


def succeed(node):
    return NodeStatus.SUCCESS


PORTS = [{"name": "p", "type": "string", "direction": "input", "description": ""}]


def by_class_statement():
    class Action(SimpleActionNode):
        ports = PORTS
        tick = staticmethod(succeed)

    return Action


def by_metaclass_call():
    return type(SimpleActionNode)("Action", (SimpleActionNode,), {"ports": PORTS, "tick": staticmethod(succeed)})


@pytest.mark.parametrize("make", [by_class_statement, by_metaclass_call], ids=["class statement", "metaclass call"])
def test_action_classes_derive_from_simple_action_node(make):
    action = make()
    assert issubclass(action, SimpleActionNode)
    assert isinstance(action(), SimpleActionNode)
    assert action.ports is PORTS and action.tick is succeed


def test_base_class_brings_no_ports_or_tick():
    bare = type(SimpleActionNode)("Bare", (SimpleActionNode,), {})
    for cls in (SimpleActionNode, bare):
        assert not hasattr(cls, "ports") and not hasattr(cls, "tick")


def test_behavior_tree_factory_constructs():
    assert isinstance(BehaviorTreeFactory(), BehaviorTreeFactory)
