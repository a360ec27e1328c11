"""Ports of registered actions as BehaviorTree.CPP's port tests use them: defaults (a literal,
`{key}`, `{=}`), unknown and missing ports, literals passed into subtrees, underscore attributes."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, port, raises_at_load_or_tick, single, document


def reading(expected):
    """An action succeeding when each input reads as its expected text (missing inputs raise)."""

    def tick(node):
        seen = {name: node.getInputString(name) for name in expected}
        return NodeStatus.SUCCESS if seen == expected else NodeStatus.FAILURE

    return tick


def bench_with(action_id, expected, ports):
    bench = Bench()
    bench.action(action_id, reading(expected), ports)
    return bench


NODE_WITH_PORTS = ("NodeWithPorts", {"in_port_A": "42", "in_port_B": "66"}, [port("in_port_A", default="42"), port("in_port_B")])


def test_a_literal_default_fills_a_missing_attribute():
    # after BehaviorTree.CPP's PortTest.DefaultPorts
    bench = bench_with(*NODE_WITH_PORTS)
    bench.load(single('<NodeWithPorts in_port_B="66"/>'))
    assert bench.run() is NodeStatus.SUCCESS


def test_a_missing_port_without_default_is_an_error():
    # after BehaviorTree.CPP's PortTest.MissingPort: it throws at the tick; a load error is as good
    assert raises_at_load_or_tick(bench_with(*NODE_WITH_PORTS), single("<NodeWithPorts/>"))


def test_an_attribute_that_is_no_port_is_refused():
    # after BehaviorTree.CPP's PortTest.WrongPort
    with pytest.raises(RuntimeError):
        bench_with(*NODE_WITH_PORTS).load(single('<NodeWithPorts da_port="66"/>'))


def test_an_unknown_underscore_attribute_is_refused():
    # after BehaviorTree.CPP's PortsTest.NonPorts, which keeps `_not_da_port` aside and loads;
    # our loader refuses an unknown `_` attribute on purpose (a misspelt `_skipIf` must not
    # pass silently)
    with pytest.raises(RuntimeError, match="_not_da_port"):
        bench_with(*NODE_WITH_PORTS).load(single('<Action ID="NodeWithPorts" name="NodeWithPortsName" in_port_B="66" _not_da_port="whateva" _skipIf="true"/>'))


def test_defaults_from_literals_entries_and_the_port_name():
    # after BehaviorTree.CPP's PortTest.DefaultInput, DefaultInputStrings and DefaultInputPoint2D
    expected = {"input": "from XML", "answer": "42", "msgA": "hello", "msgB": "ciao", "msgC": "hola", "pointC": "5,6"}
    ports = [
        port("input"),
        port("answer", default="42"),
        port("msgA", default="hello"),
        port("msgB", default="{msg}"),
        port("msgC", default="{=}"),
        port("pointC", default="5,6"),
    ]
    bench = bench_with("NodeWithDefaults", expected, ports)
    bench.load(single('<NodeWithDefaults input="from XML"/>'))
    bench.engine.set_blackboard_data("msg", "ciao")
    bench.engine.set_blackboard_data("msgC", "hola")
    assert bench.tick() is NodeStatus.SUCCESS


def test_a_literal_reaches_a_subtree_port_unchanged():
    # after BehaviorTree.CPP's PortTest.SubtreeStringInput_Issue489
    bench = bench_with("ActionVectorDoubleIn", {"states": "3;7"}, [port("states")])
    bench.load(document(("Main", '<SubTree ID="Subtree_A" states="3;7"/>'), ("Subtree_A", '<ActionVectorDoubleIn states="{states}"/>'), main="Main"))
    assert bench.run() is NodeStatus.SUCCESS


def test_a_literal_with_spaces_and_semicolons():
    # after BehaviorTree.CPP's PortTest.SubtreeStringInput_StringVector
    bench = bench_with("ActionVectorStringIn", {"states": "hello;world;with spaces"}, [port("states")])
    bench.load(single('<ActionVectorStringIn states="hello;world;with spaces"/>'))
    assert bench.run() is NodeStatus.SUCCESS
