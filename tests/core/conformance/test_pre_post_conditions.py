"""The attributes _skipIf, _successIf, _failureIf, _while, _onSuccess, _onFailure, _onHalted and _post
as BehaviorTree.CPP evaluates them."""

import pytest

from kestrun.core import NodeStatus

from .scenario_driver import Bench, cases, document, port, single
from .trees import wrap

CASES = {
    # after BehaviorTree.CPP's Preconditions.Basic
    "_successIf and _failureIf answer without ticking the node": (
        single(
            wrap(
                "Sequence",
                '<Script code="A:=1"/>',
                '<TestA _successIf="A==1"/>',
                '<TestB _successIf="A==2"/>',
                wrap("Fallback", '<TestC _failureIf="A==1"/>', '<TestD _failureIf="A!=1"/>'),
            )
        ),
        [("run", "S"), ("count", {"TestA": 0, "TestB": 1, "TestC": 0, "TestD": 1})],
    ),
    # after BehaviorTree.CPP's Preconditions.Issue533
    "_onSuccess moves a _skipIf chain on by one node per tick": (
        single(
            wrap(
                "Sequence",
                '<TestA _skipIf="A!=1"/>',
                '<TestB _skipIf="A!=2" _onSuccess="A=1"/>',
                '<TestC _skipIf="A!=3" _onSuccess="A=2"/>',
            )
        ),
        [
            ("set", "A", 3),
            ("tick", "S"),
            ("count", {"TestA": 0, "TestB": 0, "TestC": 1}),
            ("tick", "S"),
            ("count", {"TestA": 0, "TestB": 1, "TestC": 1}),
            ("tick", "S"),
            ("count", {"TestA": 1, "TestB": 1, "TestC": 1}),
        ],
    ),
    # after BehaviorTree.CPP's Preconditions.Issue585
    "a node skipped by _skipIf is never ticked": (
        single(wrap("Sequence", '<Script code="A:=1"/>', '<Step name="coro" _skipIf="A==1"/>')),
        [("plan", {"coro": "R"}), ("run", "S"), ("count", {"coro": 0})],
    ),
    # after BehaviorTree.CPP's Preconditions.Issue615_NoSkipWhenRunning_A
    "_skipIf is not evaluated while the node runs (decorator)": (
        single(wrap("KeepRunningUntilFailure", "<AlwaysSuccess/>", _skipIf="check == true")),
        [("set", "check", False), ("tick", "R"), ("set", "check", True), ("tick", "R")],
    ),
    # after BehaviorTree.CPP's Preconditions.Issue615_NoSkipWhenRunning_B
    "_skipIf is not evaluated while the node runs (action)": (
        single('<KeepRunning _skipIf="check==false"/>'),
        [
            ("set", "check", False),
            ("tick", "K"),
            ("set", "check", True),
            ("tick", "R"),
            ("set", "check", False),
            ("tick", "R"),
        ],
    ),
    # after BehaviorTree.CPP's Preconditions.WhileCallsOnHalt
    "_while turning false halts the running node and runs _onHalted": (
        single(wrap("Sequence", '<KeepRunning _while="A==1" _onHalted="B=69"/>')),
        [("set", "A", 1), ("set", "B", 0), ("tick", "R"), ("bb", {"B": 0}), ("set", "A", 0), ("tick", "K"), ("bb", {"B": 69})],
    ),
    # after BehaviorTree.CPP's Preconditions.SkippedSequence
    "a Sequence of one skipped child is SKIPPED, each time": (
        single(wrap("Sequence", '<AlwaysSuccess _skipIf="skip"/>')),
        [
            ("set", "skip", True),
            ("run", "K"),
            ("set", "skip", False),
            ("run", "S"),
            ("set", "skip", True),
            ("run", "K"),
            ("set", "skip", False),
            ("run", "S"),
        ],
    ),
    # after BehaviorTree.CPP's SkippingLogic.Sequence: _failureIf, then _successIf, then _skipIf
    "the first true precondition wins": (
        single(
            wrap("Sequence", '<Script code="A:=1"/>', '<TestA _successIf="A==2" _failureIf="A!=1" _skipIf="A==1"/>', "<TestB/>")
        ),
        [("run", "S"), ("count", {"TestA": 0, "TestB": 1})],
    ),
    # after BehaviorTree.CPP's SkippingLogic.SkipAll (its attributes hold a raw "<", which it reads)
    "a Sequence whose children are all skipped is SKIPPED": (
        single(wrap("Sequence", '<TestA _skipIf="A==1"/>', '<TestB _skipIf="A<2"/>', '<TestC _skipIf="A>0"/>')),
        [("set", "A", 1), ("run", "K"), ("count", {"TestA": 0, "TestB": 0, "TestC": 0})],
    ),
    # after BehaviorTree.CPP's SkippingLogic.SkipSubtree
    "a SubTree skipped by _skipIf": (
        document(
            ("main", wrap("Sequence", "<TestA/>", '<Script code=" data:=true "/>', '<SubTree ID="sub" _skipIf="data"/>')),
            ("sub", "<TestB/>"),
            main="main",
        ),
        [("set", "A", 1), ("run", "S"), ("count", {"TestA": 1, "TestB": 0})],
    ),
    # after BehaviorTree.CPP's SkippingLogic.ReactiveSingleChild
    "a ReactiveSequence of one skipped child": (
        single(wrap("ReactiveSequence", '<AlwaysSuccess _skipIf="flag"/>')),
        [("set", "flag", True), ("run", "K")],
    ),
    # after BehaviorTree.CPP's SkippingLogic.WhileSkip
    "_while true ticks the node": (
        single(wrap("Sequence", '<Script code=" doit:=true "/>', wrap("Sequence", '<TestA _while="doit"/>'))),
        [("run", "S"), ("count", {"TestA": 1})],
    ),
    "_while false on an idle node skips it": (
        single(wrap("Sequence", '<Script code=" doit:=false "/>', wrap("Sequence", '<TestB _while="doit"/>'))),
        [("run", "S"), ("count", {"TestB": 0})],
    ),
    # after BehaviorTree.CPP's PostConditions.BasicTest
    "_onSuccess and _onFailure run after the node, also when _failureIf decided": (
        single(
            wrap(
                "Sequence",
                '<Script code="A:=1; B:=1; C:=1; D:=1"/>',
                '<AlwaysSuccess _onSuccess="B=42"/>',
                wrap("ForceSuccess", '<AlwaysSuccess _failureIf="A!=0" _onFailure="C=42"/>'),
                wrap("ForceSuccess", '<AlwaysFailure _onFailure="D=42"/>'),
            )
        ),
        [("run", "S"), ("bb", {"B": 42, "C": 42, "D": 42})],
    ),
    # after BehaviorTree.CPP's PostConditions.Issue539
    "_onFailure and _post run at every attempt of a retry": (
        single(
            wrap(
                "Sequence",
                '<Script code="x:=0; y:=0"/>',
                wrap("RetryUntilSuccessful", '<AlwaysFailure _onFailure="x  += 1" _post="y  += 1"/>', num_attempts="5"),
            )
        ),
        [("run", "F"), ("bb", {"x": 5, "y": 5})],
    ),
}


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_pre_and_post_conditions(xml, steps):
    Bench().play_case(xml, steps)


def test_skip_if_reads_values_written_by_actions_and_remapped_into_subtrees():
    # after BehaviorTree.CPP's Preconditions.Remapping: a bool written by an action, a script's
    # true and the literal "true" all compare equal to true inside the subtree
    bench = Bench()
    bench.action("SimpleOutput", lambda node: node.setOutput("output", True) or NodeStatus.SUCCESS, [port("output", "output")])
    bench.load(
        document(
            (
                "Main",
                wrap(
                    "Sequence",
                    '<SimpleOutput output="{param}"/>',
                    '<Script code="value:=true"/>',
                    '<SubTree ID="Sub1" param="{param}"/>',
                    '<SubTree ID="Sub1" param="{value}"/>',
                    '<SubTree ID="Sub1" param="true"/>',
                    "<TestA/>",
                ),
            ),
            ("Sub1", wrap("Sequence", '<SubTree ID="Sub2" _skipIf="param != true"/>')),
            ("Sub2", "<TestB/>"),
            main="Main",
        )
    )
    assert bench.run() is NodeStatus.SUCCESS
    assert (bench.ticks["TestA"], bench.ticks["TestB"]) == (1, 3)


def test_skip_if_compares_an_integer_output():
    # after BehaviorTree.CPP's ParserTest.Issue595
    bench = Bench()
    bench.action("SampleNode595", lambda node: node.setOutput("find_enemy", 0) or NodeStatus.SUCCESS, [port("find_enemy", "output")])
    bench.load(single(wrap("Sequence", '<SampleNode595 find_enemy="{find_enemy}"/>', '<TestA _skipIf="find_enemy==0"/>')))
    assert bench.run() is NodeStatus.SUCCESS
    assert bench.ticks["TestA"] == 0


@pytest.mark.parametrize("value, skipped", [(50, False), (10, True)], ids=["noskip", "skip"])
def test_skipping_inside_a_reactive_sequence(value, skipped):
    # after BehaviorTree.CPP's SkippingLogic.SkippingReactiveSequence: the condition is ticked on
    # every tick of each run unless it is skipped, and each run ends in SUCCESS
    bench = Bench()
    bench.plan({"AsyncActionTest": "RRS+"})
    bench.load(single(wrap("ReactiveSequence", f'<Script code=" value:={value} "/>', '<TestA _skipIf="value &lt; 25"/>', "<Step name=\"AsyncActionTest\"/>")))
    ticks = 0
    for _ in range(3):
        status = None
        while status is None or status is NodeStatus.RUNNING:
            status = bench.tick()
            ticks += 1
        assert status is NodeStatus.SUCCESS
    assert bench.ticks["TestA"] == (0 if skipped else ticks)
