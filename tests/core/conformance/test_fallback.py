"""Fallback, ReactiveFallback and AsyncFallback as BehaviorTree.CPP runs them."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, as_bool, cases, port, single
from .trees import step, wrap

CONDITION_THEN_ACTION = single(wrap("Fallback", step("condition"), step("action")))
REACTIVE_CONDITIONS = single(wrap("ReactiveFallback", step("c1"), step("c2"), step("action")))
CONDITIONS_IN_A_SEQUENCE = single(wrap("Sequence", wrap("Fallback", step("c1"), step("c2"), name="conditions"), step("action")))
CONDITIONS_THEN_ACTIONS = single(
    wrap(
        "Fallback",
        wrap("Fallback", step("c1"), step("c2"), name="conditions"),
        wrap("Fallback", step("a1"), step("a2"), name="actions"),
    )
)

CASES = {
    # after BehaviorTree.CPP's SimpleFallbackTest.ConditionTrue
    "Fallback succeeds with a true condition and leaves its children IDLE": (
        CONDITION_THEN_ACTION,
        [("plan", {"condition": "S", "action": "R"}), ("tick", "S"), ("status", {"condition": "I", "action": "I"})],
    ),
    # after BehaviorTree.CPP's SimpleFallbackTest.ConditionChangeWhileRunning
    "Fallback does not tick a failed condition again while the action runs": (
        CONDITION_THEN_ACTION,
        [
            ("plan", {"condition": "F", "action": "R"}),
            ("tick", "R"),
            ("status", {"condition": "F", "action": "R"}),
            ("plan", {"condition": "S"}),
            ("tick", "R"),
            ("status", {"condition": "F", "action": "R"}),
        ],
    ),
    # after BehaviorTree.CPP's ReactiveFallbackTest.Condition1ToTrue
    "ReactiveFallback succeeds when its first condition turns true": (
        REACTIVE_CONDITIONS,
        [
            ("plan", {"c1": "F", "c2": "F", "action": "R"}),
            ("tick", "R"),
            ("status", {"c1": "I", "c2": "I", "action": "R"}),
            ("plan", {"c1": "S"}),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "action": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's ReactiveFallbackTest.Condition2ToTrue
    "ReactiveFallback succeeds when its second condition turns true": (
        REACTIVE_CONDITIONS,
        [
            ("plan", {"c1": "F", "c2": "F", "action": "R"}),
            ("tick", "R"),
            ("plan", {"c2": "S"}),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "action": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's SimpleFallbackWithMemoryTest.ConditionFalse and ConditionTurnToTrue
    "Fallback keeps running its action when the condition turns true": (
        CONDITION_THEN_ACTION,
        [
            ("plan", {"condition": "F", "action": "R"}),
            ("tick", "R"),
            ("plan", {"condition": "S"}),
            ("tick", "R"),
            ("status", {"condition": "F", "action": "R"}),
            ("count", {"condition": 1}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexFallbackWithMemoryTest.ConditionsTrue and Condition1False
    "Fallback of fallbacks succeeds at the conditions": (
        CONDITIONS_THEN_ACTIONS,
        [
            ("plan", {"c1": "F", "c2": "S", "a1": "R", "a2": "R"}),
            ("tick", "S"),
            ("status", {"conditions": "I", "c1": "I", "c2": "I", "actions": "I", "a1": "I", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexFallbackWithMemoryTest.ConditionsFalse, Conditions1ToTrue and Conditions2ToTrue
    "Fallback of fallbacks does not go back to its failed conditions": (
        CONDITIONS_THEN_ACTIONS,
        [
            ("plan", {"c1": "F", "c2": "F", "a1": "R", "a2": "R"}),
            ("tick", "R"),
            ("status", {"conditions": "F", "c1": "I", "c2": "I", "actions": "R", "a1": "R", "a2": "I"}),
            ("plan", {"c1": "S", "c2": "S"}),
            ("tick", "R"),
            ("status", {"conditions": "F", "c1": "I", "c2": "I", "actions": "R", "a1": "R", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexFallbackWithMemoryTest.Action1Failed
    "Fallback moves on to the second action when the first fails": (
        CONDITIONS_THEN_ACTIONS,
        [
            ("plan", {"c1": "F", "c2": "F", "a1": "RRF", "a2": "R"}),
            ("tick", "R"),
            ("tick", "R"),
            ("tick", "R"),
            ("status", {"conditions": "F", "c1": "I", "c2": "I", "actions": "R", "a1": "F", "a2": "R"}),
        ],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveFallback_FirstChildSucceeds
    "ReactiveFallback succeeds at a succeeding first child": (
        single(wrap("ReactiveFallback", "<AlwaysSuccess/>", "<TestA/>")),
        [("run", "S"), ("count", {"TestA": 0})],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveFallback_AllChildrenFail
    "ReactiveFallback fails when all children fail": (
        single(wrap("ReactiveFallback", "<AlwaysFailure/>", "<AlwaysFailure/>", "<AlwaysFailure/>")),
        [("run", "F")],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveFallback_SecondChildSucceeds
    "ReactiveFallback succeeds at its second child": (
        single(wrap("ReactiveFallback", "<AlwaysFailure/>", "<TestA/>")),
        [("run", "S"), ("count", {"TestA": 1})],
    ),
    # after BehaviorTree.CPP's Reactive.SingleAsyncChildInReactiveSequenceIsAllowed: its AsyncFallback,
    # driven by tickOnce, asks for a wake-up after each failed child and is ticked again at once
    "AsyncFallback under a ReactiveSequence through its wake-ups": (
        single(wrap("ReactiveSequence", "<TestA/>", wrap("AsyncFallback", '<AlwaysFailure name="f"/>', "<TestB/>", "<TestC/>"))),
        [("tick", "S"), ("count", {"TestA": 2, "TestB": 1, "TestC": 0})],
    ),
    # after BehaviorTree.CPP's BehaviorTreeTest.Condition1ToFalseCondition2True
    "a finished Fallback inside a Sequence keeps SUCCESS, its children IDLE": (
        CONDITIONS_IN_A_SEQUENCE,
        [
            ("plan", {"c1": "F", "c2": "S", "action": "R"}),
            ("tick", "R"),
            ("status", {"conditions": "S", "c1": "I", "c2": "I", "action": "R"}),
        ],
    ),
    # after BehaviorTree.CPP's BehaviorTreeTest.Condition2ToFalseCondition1True
    "a Fallback that succeeds at its first condition does not tick the second": (
        CONDITIONS_IN_A_SEQUENCE,
        [
            ("plan", {"c1": "S", "c2": "F", "action": "R"}),
            ("tick", "R"),
            ("status", {"conditions": "S", "c1": "I", "c2": "I", "action": "R"}),
            ("count", {"c2": 0}),
        ],
    ),
}


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_fallback_family(xml, steps):
    Bench().play_case(xml, steps)


def test_reactive_backchaining_ensure_warm():
    # after BehaviorTree.CPP's ReactiveBackchaining.EnsureWarm: its conditions read the blackboard
    # directly; here they read it through a port, and WearJacket writes it through one
    bench = Bench()
    results = {"warm": [], "jacket": [], "wear": []}

    def condition(node):
        status = NodeStatus.SUCCESS if as_bool(node.getInputObject("flag")) else NodeStatus.FAILURE
        results[node.name].append(status)
        return status

    def wear(node):
        status = bench.answer("wear")
        if status is NodeStatus.SUCCESS:
            node.setOutput("done", True)
        results["wear"].append(status)
        return status

    bench.action("IsWarm", condition, [port("flag")])
    bench.action("IsHoldingJacket", condition, [port("flag")])
    bench.action("WearJacket", wear, [port("done", "output")])
    bench.plan({"wear": "RRS"})
    bench.load(
        single(
            wrap(
                "ReactiveFallback",
                '<IsWarm name="warm" flag="{is_warm}"/>',
                wrap("ReactiveSequence", '<IsHoldingJacket name="jacket" flag="{holding_jacket}"/>', '<WearJacket name="wear" done="{is_warm}"/>'),
            )
        )
    )
    bench.engine.set_blackboard_data("is_warm", False)
    bench.engine.set_blackboard_data("holding_jacket", True)
    assert [bench.tick() for _ in range(4)] == [NodeStatus.RUNNING, NodeStatus.RUNNING, NodeStatus.SUCCESS, NodeStatus.SUCCESS]
    assert bench.engine.get_blackboard_data("is_warm") is True
    assert results["warm"].count(NodeStatus.FAILURE) == 3 and results["warm"].count(NodeStatus.SUCCESS) == 1
    assert results["jacket"] == [NodeStatus.SUCCESS] * 3
    assert results["wear"].count(NodeStatus.SUCCESS) == 1
