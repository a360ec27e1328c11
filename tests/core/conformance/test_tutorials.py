"""The tutorials of behaviortree.dev whose trees need only actions written in Python:
the order of the action calls and the final statuses."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, document, port, single
from .trees import wrap


def tutorial_bench(**plans):
    bench = Bench()
    for action_id, letters in plans.items():
        bench.plan({action_id: letters})
        bench.action(action_id, lambda node, action_id=action_id: bench.answer(action_id), [port("goal")] if action_id == "MoveBase" else [])
    return bench


def test_your_first_behavior_tree():
    # tutorial 01: a Sequence of a condition and three actions
    bench = tutorial_bench(CheckBattery="S", OpenGripper="S", ApproachObject="S", CloseGripper="S")
    bench.load(
        single(
            wrap(
                "Sequence",
                '<CheckBattery name="check_battery"/>',
                '<OpenGripper name="open_gripper"/>',
                '<ApproachObject name="approach_object"/>',
                '<CloseGripper name="close_gripper"/>',
                name="root_sequence",
            )
        )
    )
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.calls == ["check_battery", "open_gripper", "approach_object", "close_gripper"]


def test_blackboard_and_ports():
    # tutorial 02: an output port written by one node and read by the next
    bench = Bench()
    bench.action("ThinkWhatToSay", lambda node: node.setOutput("text", "The answer is 42") or NodeStatus.SUCCESS, [port("text", "output")])
    bench.load(
        single(
            wrap(
                "Sequence",
                '<SaySomething message="hello"/>',
                '<ThinkWhatToSay text="{the_answer}"/>',
                '<SaySomething message="{the_answer}"/>',
                name="root_sequence",
            )
        )
    )
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.console == ["hello", "The answer is 42"]


def test_ports_with_generic_types():
    # tutorial 03: an object written by one action reaches another unchanged; a script's string
    # reaches it too (where BehaviorTree.CPP's convertFromString would parse it, the action does)
    bench = Bench()
    goal = (1.1, 2.3)
    targets = []

    def print_target(node):
        value = node.getInputObject("target")
        targets.append(tuple(float(part) for part in value.split(";")) if isinstance(value, str) else value)
        return NodeStatus.SUCCESS

    bench.action("CalculateGoal", lambda node: node.setOutput("goal", goal) or NodeStatus.SUCCESS, [port("goal", "output")])
    bench.action("PrintTarget", print_target, [port("target")])
    bench.load(
        single(
            wrap(
                "Sequence",
                '<CalculateGoal goal="{GoalPosition}"/>',
                '<PrintTarget target="{GoalPosition}"/>',
                "<Script code=\" OtherGoal:='-1;3' \"/>",
                '<PrintTarget target="{OtherGoal}"/>',
                name="root",
            )
        )
    )
    assert bench.run() is NodeStatus.SUCCESS
    assert targets == [goal, (-1.0, 3.0)]
    assert targets[0] is goal


MISSION = [
    '<SaySomething message="mission started..."/>',
    '<MoveBase goal="1;2;3"/>',
    '<SaySomething message="mission completed!"/>',
]

REACTIVE_TUTORIAL = {
    # tutorial 04: with a Sequence the battery is checked once
    "Sequence": (
        single(wrap("Sequence", "<BatteryOK/>", *MISSION, name="root")),
        ["BatteryOK", "SaySomething", "MoveBase", "MoveBase", "MoveBase", "SaySomething"],
    ),
    # ... with a ReactiveSequence on every tick while MoveBase runs
    "ReactiveSequence": (
        single(wrap("ReactiveSequence", "<BatteryOK/>", wrap("Sequence", *MISSION), name="root")),
        ["BatteryOK", "SaySomething", "MoveBase", "BatteryOK", "MoveBase", "BatteryOK", "MoveBase", "SaySomething"],
    ),
}


@pytest.mark.parametrize("xml, calls", REACTIVE_TUTORIAL.values(), ids=REACTIVE_TUTORIAL.keys())
def test_reactive_and_asynchronous_nodes(xml, calls):
    bench = tutorial_bench(BatteryOK="S", MoveBase="RRS")
    bench.load(xml)
    assert [bench.tick(), bench.tick(), bench.tick()] == [NodeStatus.RUNNING, NodeStatus.RUNNING, NodeStatus.SUCCESS]
    assert bench.calls == calls
    assert bench.console == ["mission started...", "mission completed!"]


def test_remapping_ports_between_trees():
    # tutorial 06: a subtree's result written back through its remapped port
    bench = Bench()
    bench.plan({"MoveBase": "RS"})
    goals = []
    bench.action("MoveBase", lambda node: goals.append(node.getInputString("goal")) or bench.answer("MoveBase"), [port("goal")])
    bench.load(
        document(
            (
                "MainTree",
                wrap(
                    "Sequence",
                    "<Script code=\" move_goal='1;2;3' \"/>",
                    '<SubTree ID="MoveRobot" target="{move_goal}" result="{move_result}"/>',
                    '<SaySomething message="{move_result}"/>',
                ),
            ),
            (
                "MoveRobot",
                wrap(
                    "Fallback",
                    wrap("Sequence", '<MoveBase goal="{target}"/>', "<Script code=\" result:='goal reached' \"/>"),
                    wrap("ForceFailure", "<Script code=\" result:='error' \"/>"),
                ),
            ),
            main="MainTree",
        )
    )
    assert bench.run() is NodeStatus.SUCCESS
    assert goals == ["1;2;3", "1;2;3"]
    assert bench.console == ["goal reached"]
    assert bench.engine.get_blackboard_data("move_result") == "goal reached"
