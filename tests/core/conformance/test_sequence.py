"""Sequence, SequenceWithMemory, ReactiveSequence and AsyncSequence as BehaviorTree.CPP runs them.

Its AsyncActionTest (a threaded action taking some milliseconds) is a Step leaf
planned RUNNING for as many ticks as the C++ test waits, then SUCCESS.
"""

import time

import pytest

from .scenario_driver import Bench, cases, single
from .trees import step, wrap


CONDITION_THEN_ACTION = single(wrap("Sequence", step("condition"), step("action")))
REACTIVE_CONDITIONS = single(
    wrap("ReactiveSequence", wrap("Sequence", step("c1"), step("c2"), name="conditions"), step("action")))
# BehaviorTree.CPP's Reactive.RunningChildren
RUNNING_CHILDREN = single(
    wrap(
        "ReactiveSequence",
        wrap("Sequence", "<TestA/><TestB/><TestC/>", name="first"),
        wrap("AsyncSequence", "<TestD/><TestE/><TestF/>", name="second"),
    )
)

CASES = {
    # after BehaviorTree.CPP's SimpleSequenceTest.ConditionTrue
    "Sequence runs the action after a true condition": (
        CONDITION_THEN_ACTION,
        [("plan", {"condition": "S", "action": "R"}), ("tick", "R"), ("status", {"action": "R"})],
    ),
    # after BehaviorTree.CPP's SimpleSequenceTest.ConditionTurnToFalse
    "Sequence fails with its condition and leaves its children IDLE": (
        CONDITION_THEN_ACTION,
        [
            ("plan", {"condition": "F", "action": "R"}),
            ("tick", "F"),
            ("tick", "F"),
            ("status", {"condition": "I", "action": "I"}),
            ("count", {"action": 0}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexSequenceTest.ComplexSequenceConditionsTrue
    "ReactiveSequence halts the finished children before a RUNNING one": (
        REACTIVE_CONDITIONS,
        [
            ("plan", {"c1": "S", "c2": "S", "action": "R"}),
            ("tick", "R"),
            ("status", {"conditions": "I", "c1": "I", "c2": "I", "action": "R"}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexSequenceTest.ComplexSequenceConditions1ToFalse and 2ToFalse
    **{
        f"ReactiveSequence fails when its {which} condition turns false": (
            REACTIVE_CONDITIONS,
            [
                ("plan", {"c1": "S", "c2": "S", "action": "R"}),
                ("tick", "R"),
                ("plan", {condition: "F"}),
                ("tick", "F"),
                ("status", {"conditions": "I", "c1": "I", "c2": "I", "action": "I"}),
            ],
        )
        for which, condition in (("first", "c1"), ("second", "c2"))
    },
    # after BehaviorTree.CPP's SequenceTripleActionTest.TripleAction
    "Sequence ticks its condition and a quick action once across running actions": (
        single(wrap("Sequence", step("condition"), step("a1"), step("a2"), step("a3"))),
        [
            ("plan", {"condition": "S", "a1": "RRS", "a2": "S", "a3": "RRS"}),
            ("tick", "R"),
            ("status", {"a1": "R", "a2": "I", "a3": "I"}),
            ("run", "S"),
            ("count", {"condition": 1, "a2": 1}),
            ("status", {"a1": "I", "a2": "I", "a3": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexSequence2ActionsTest.ConditionsTrue
    "Sequence of sequences: a finished inner sequence keeps SUCCESS until its parent finishes": (
        single(
            wrap(
                "Sequence",
                wrap("Sequence", step("c1"), step("a1"), name="seq1"),
                wrap("Sequence", step("c2"), step("a2"), name="seq2"),
            )
        ),
        [
            ("plan", {"c1": "S", "a1": "RRS", "c2": "S", "a2": "R"}),
            ("tick", "R"),
            ("tick", "R"),
            ("status", {"seq1": "R", "c1": "S", "a1": "R", "seq2": "I", "c2": "I", "a2": "I"}),
            ("tick", "R"),
            ("status", {"seq1": "S", "c1": "I", "a1": "I", "seq2": "R", "c2": "S", "a2": "R"}),
        ],
    ),
    # after BehaviorTree.CPP's SimpleSequenceWithMemoryTest.ConditionTrue and ConditionTurnToFalse
    "SequenceWithMemory does not tick a finished condition again": (
        single(wrap("SequenceWithMemory", step("condition"), step("action"))),
        [
            ("plan", {"condition": "S", "action": "R"}),
            ("tick", "R"),
            ("status", {"condition": "S", "action": "R"}),
            ("plan", {"condition": "F"}),
            ("tick", "R"),
            ("status", {"condition": "S", "action": "R"}),
            ("count", {"condition": 1}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexSequenceWithMemoryTest.ConditionsTrue and Conditions1ToFalse
    "SequenceWithMemory of memory sequences keeps its place": (
        single(
            wrap(
                "SequenceWithMemory",
                wrap("SequenceWithMemory", step("c1"), step("c2"), name="conditions"),
                wrap("SequenceWithMemory", step("a1"), step("a2"), name="actions"),
            )
        ),
        [
            ("plan", {"c1": "S", "c2": "S", "a1": "R", "a2": "R"}),
            ("tick", "R"),
            ("status", {"conditions": "S", "c1": "I", "c2": "I", "actions": "R", "a1": "R", "a2": "I"}),
            ("plan", {"c1": "F"}),
            ("tick", "R"),
            ("status", {"conditions": "S", "c1": "I", "c2": "I", "actions": "R", "a1": "R", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's SequenceWithMemoryTest.Issue_636
    "SequenceWithMemory retries only the failed ScriptCondition": (
        single(
            wrap(
                "SequenceWithMemory",
                '<Script code=" var := 0 "/>',
                "<TestA/>",
                '<ScriptCondition code="var+=1; var >= 5"/>',
                "<TestB/>",
                "<TestC/>",
            )
        ),
        [
            ("tick", "F"),
            ("tick", "F"),
            ("tick", "F"),
            ("tick", "F"),
            ("tick", "S"),
            ("count", {"TestA": 1, "TestB": 1, "TestC": 1}),
        ],
    ),
    # after BehaviorTree.CPP's Reactive.RunningChildren (ticked there with tickExactlyOnce)
    "ReactiveSequence re-ticks a Sequence before each step of an AsyncSequence": (
        RUNNING_CHILDREN,
        [
            ("run", "S"),
            ("count", {"TestA": 3, "TestB": 3, "TestC": 3, "TestD": 1, "TestE": 1, "TestF": 1}),
        ],
    ),
    # the same, driven by tickOnce: the AsyncSequence asks for a wake-up after each child,
    # and tickOnce ticks the root again at once
    "tick_once finishes an AsyncSequence through its wake-ups": (
        RUNNING_CHILDREN,
        [
            ("tick", "S"),
            ("calls", ["TestA", "TestB", "TestC", "TestD"] + ["TestA", "TestB", "TestC", "TestE"] + ["TestA", "TestB", "TestC", "TestF"]),
        ],
    ),
    # after BehaviorTree.CPP's Reactive.Issue587
    "ReactiveSequence skips a finished retry by _skipIf set in _onSuccess": (
        single(
            wrap(
                "Sequence",
                '<Script code="test := false"/>',
                wrap(
                    "ReactiveSequence",
                    '<RetryUntilSuccessful name="Retry 1" num_attempts="-1" _skipIf="test ">'
                    '<TestA name="Success 1" _onSuccess="test = true"/></RetryUntilSuccessful>',
                    '<RetryUntilSuccessful name="Retry 2" num_attempts="5"><AlwaysFailure name="Failure 2"/></RetryUntilSuccessful>',
                ),
            )
        ),
        [("run", "F"), ("count", {"TestA": 1})],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveSequence_FirstChildFails
    "ReactiveSequence fails at a failing first child": (
        single(wrap("ReactiveSequence", "<AlwaysFailure/>", "<TestA/>")),
        [("run", "F"), ("count", {"TestA": 0})],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveSequence_HaltOnConditionChange
    "ReactiveSequence halts its running action when the condition changes": (
        single(wrap("ReactiveSequence", step("condition"), step("action"))),
        [
            ("plan", {"condition": "S", "action": "R"}),
            ("tick", "R"),
            ("tick", "R"),
            ("plan", {"condition": "F"}),
            ("tick", "F"),
            ("status", {"action": "I"}),
            ("count", {"action": 2}),
        ],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveSequence_AllChildrenSucceed
    "ReactiveSequence succeeds when all children succeed": (
        single(wrap("ReactiveSequence", "<TestA/><TestB/><TestC/>")),
        [("run", "S"), ("count", {"TestA": 1, "TestB": 1, "TestC": 1})],
    ),
}


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_sequence_family(xml, steps):
    Bench().play_case(xml, steps)


def test_reactive_sequence_counts_every_tick_of_its_condition():
    # after BehaviorTree.CPP's Reactive.TestLogging and ReactiveSequence_ReEvaluatesOnEveryTick: the condition is ticked on every tick the Sleep runs
    bench = Bench()
    bench.load(single(wrap("ReactiveSequence", '<TestA name="testA"/>', '<AlwaysSuccess name="success"/>', '<Sleep msec="100"/>')))
    ticks = 1
    status = bench.tick()
    # Bounded by time, not by a count of ticks: a fast machine ticks a 100 ms Sleep
    # hundreds of thousands of times.
    give_up = time.monotonic() + 10.0
    while status.name == "RUNNING" and time.monotonic() < give_up:
        status = bench.tick()
        ticks += 1
    assert status.name == "SUCCESS"
    assert ticks >= 2
    # Once per root tick: the tick_once calls, and one more when the Sleep's timer fires
    # while a call is still in its tick (tick_once then ticks the root again at once).
    assert ticks <= bench.ticks["TestA"] <= ticks + 1
