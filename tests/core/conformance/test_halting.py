"""Who is halted, and when, as BehaviorTree.CPP's tests observe it through StatefulActionNode's
onStart and onHalted: here a tracked Python action records a start when ticked while not
RUNNING and a halt when its functor's `halt` is called."""

import pytest

from .scenario_driver import Bench, cases, single
from .trees import step, wrap


def tracked(element, name):
    return f'<{element} name="{name}"/>'


CASES = {
    # after BehaviorTree.CPP's Reactive.ReactiveSequence_HaltOnConditionChange
    "ReactiveSequence halts its running action when the condition turns false": (
        single(wrap("ReactiveSequence", step("condition"), tracked("Tracked", "action"))),
        [
            ("plan", {"condition": "S", "action": "R"}),
            ("tick", "R"),
            ("tick", "R"),
            ("events", ["action:start"]),
            ("plan", {"condition": "F"}),
            ("tick", "F"),
            ("events", ["action:start", "action:halted"]),
        ],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveSequence_CompletedSiblingsDoNotRestartRunningChild
    "ReactiveSequence: quick siblings before a running child do not restart it": (
        single(wrap("ReactiveSequence", tracked("Tracked", "Check"), tracked("Tracked", "CoroCheck"), tracked("Tracked", "Long"))),
        [("plan", {"Check": "S", "CoroCheck": "S", "Long": "R"})]
        + [("tick", "R")] * 5
        + [("count", {"Check": 5, "CoroCheck": 5, "Long": 5}), ("events", ["Check:start", "CoroCheck:start", "Long:start"] + ["Check:start", "CoroCheck:start"] * 4)],
    ),
    # after BehaviorTree.CPP's Reactive.ReactiveFallback_CompletedSiblingsDoNotRestartRunningChild
    "ReactiveFallback: a quick failing sibling does not restart the running child": (
        single(wrap("ReactiveFallback", tracked("Tracked", "Check"), tracked("Tracked", "Long"))),
        [("plan", {"Check": "F", "Long": "R"})]
        + [("tick", "R")] * 5
        + [("events", ["Check:start", "Long:start"] + ["Check:start"] * 4)],
    ),
    # after BehaviorTree.CPP's TryCatchTest.CatchOnHalt_Enabled, with the try child tracked
    "halting a TryCatch halts its running try child, then runs the catch": (
        single(wrap("TryCatch", tracked("Tracked", "try"), "<TestA/>", catch_on_halt="true")),
        [("plan", {"try": "R"}), ("tick", "R"), ("reset",), ("events", ["try:start", "try:halted"]), ("count", {"TestA": 1})],
    ),
    # after BehaviorTree.CPP's DeadlineTest.DeadlineTriggeredTest, with the action tracked
    "Timeout halts the child it gives up on": (
        single(wrap("Timeout", tracked("Tracked", "action"), msec="30")),
        [("plan", {"action": "R"}), ("tick", "R"), ("run", "F"), ("events", ["action:start", "action:halted"])],
    ),
    # after BehaviorTree.CPP's SimpleParallelTest.Threshold_3, with the slow action tracked
    "Parallel halts the children still running when it succeeds": (
        single(wrap("Parallel", step("c1"), tracked("Tracked", "a1"), step("c2"), tracked("Tracked", "a2"), success_count="3")),
        [
            ("plan", {"c1": "S", "a1": "RS", "c2": "S", "a2": "R"}),
            ("tick", "R"),
            ("tick", "S"),
            ("events", ["a1:start", "a2:start", "a2:halted"]),
        ],
    ),
    # after BehaviorTree.CPP's WhileDoElseTest.ConditionChanges_HaltsDo
    "WhileDoElse halts the do branch when the condition turns false": (
        single(wrap("WhileDoElse", step("condition"), tracked("Tracked", "do"), tracked("Tracked", "else"))),
        [
            ("plan", {"condition": "S", "do": "R", "else": "R"}),
            ("tick", "R"),
            ("plan", {"condition": "F"}),
            ("tick", "R"),
            ("events", ["do:start", "do:halted", "else:start"]),
        ],
    ),
    # BehaviorTree.CPP's haltTree halts whatever runs
    "reset_tree halts the running actions": (
        single(wrap("Parallel", tracked("Tracked", "a"), tracked("Tracked", "b"))),
        [("plan", {"a": "R", "b": "R"}), ("tick", "R"), ("reset",), ("events", ["a:start", "b:start", "a:halted", "b:halted"])],
    ),
}


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_halting(xml, steps):
    bench = Bench()
    bench.tracked("Tracked")
    bench.play_case(xml, steps)
