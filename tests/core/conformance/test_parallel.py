"""Parallel and ParallelAll as BehaviorTree.CPP runs them.

Its AsyncActionTest with a duration is a Step leaf RUNNING for the ticks the C++ test
sleeps through; BT::TestNode with an async_delay likewise.
"""

import pytest

from .scenario_driver import Bench, cases, single
from .trees import step, wrap


def four(**thresholds):
    # SimpleParallelTest: condition_1, action_1, condition_2, action_2
    return single(wrap("Parallel", step("c1"), step("a1"), step("c2"), step("a2"), **thresholds))


def left_right(left=None, right=None, root=None):
    # ComplexParallelTest: root(2) of left(3) = [cL1 aL1 cL2 aL2] and right(1) = [cR aR]
    left = {"success_count": "3", **(left or {})}
    right = {"success_count": "1", **(right or {})}
    return single(
        wrap(
            "Parallel",
            wrap("Parallel", step("cL1"), step("aL1"), step("cL2"), step("aL2"), name="left", **left),
            wrap("Parallel", step("cR"), step("aR"), name="right", **right),
            name="root",
            **{"success_count": "2", **(root or {})},
        )
    )


ALL_IDLE_LR = {"left": "I", "cL1": "I", "cL2": "I", "aL1": "I", "aL2": "I", "right": "I", "cR": "I", "aR": "I"}

CASES = {
    # after BehaviorTree.CPP's SimpleParallelTest.ConditionsTrue
    "Parallel of all waits for the slower action": (
        four(success_count="-1"),
        [
            ("plan", {"c1": "S", "a1": "RS", "c2": "S", "a2": "RRS"}),
            ("tick", "R"),
            ("status", {"c1": "S", "c2": "S", "a1": "R", "a2": "R"}),
            ("tick", "R"),
            ("status", {"c1": "S", "c2": "S", "a1": "S", "a2": "R"}),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "a1": "I", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's SimpleParallelTest.Threshold_3
    "Parallel success_count=3 halts the slow action": (
        four(success_count="3"),
        [
            ("plan", {"c1": "S", "a1": "RS", "c2": "S", "a2": "R"}),
            ("tick", "R"),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "a1": "I", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's SimpleParallelTest.Threshold_neg2
    "Parallel success_count=-2 of four needs three": (
        four(success_count="-2"),
        [
            ("plan", {"c1": "S", "a1": "RS", "c2": "S", "a2": "R"}),
            ("tick", "R"),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "a1": "I", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's SimpleParallelTest.Threshold_neg1
    "Parallel success_count=-1 needs all four": (
        four(success_count="-1"),
        [
            ("plan", {"c1": "S", "a1": "RS", "c2": "S", "a2": "RRS"}),
            ("tick", "R"),
            ("tick", "R"),
            ("status", {"c1": "S", "c2": "S", "a1": "S", "a2": "R"}),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "a1": "I", "a2": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's SimpleParallelTest.Threshold_thresholdFneg1
    "Parallel failure_count=-1 fails once all four failed": (
        four(success_count="1", failure_count="-1"),
        [("plan", {"c1": "F", "a1": "RF", "c2": "F", "a2": "RF"}), ("tick", "R"), ("tick", "F")],
    ),
    # after BehaviorTree.CPP's SimpleParallelTest.Threshold_2
    "Parallel success_count=2 succeeds before ticking the last child": (
        four(success_count="2"),
        [
            ("plan", {"c1": "S", "a1": "R", "c2": "S", "a2": "R"}),
            ("tick", "S"),
            ("status", {"c1": "I", "c2": "I", "a1": "I", "a2": "I"}),
            ("count", {"a2": 0}),
        ],
    ),
    # after BehaviorTree.CPP's ComplexParallelTest.ConditionsTrue
    "nested Parallel: a finished branch is not ticked again": (
        left_right(),
        [
            ("plan", {"cL1": "S", "aL1": "RS", "cL2": "S", "aL2": "RS", "cR": "S", "aR": "R"}),
            ("tick", "R"),
            (
                "status",
                {"left": "R", "cL1": "S", "cL2": "S", "aL1": "R", "aL2": "R", "right": "S", "cR": "I", "aR": "I"},
            ),
            ("tick", "S"),
            ("status", ALL_IDLE_LR),
        ],
    ),
    # after BehaviorTree.CPP's ComplexParallelTest.ConditionsLeftFalse
    "nested Parallel fails once success is out of reach": (
        left_right(left={"failure_count": "3"}),
        [
            ("plan", {"cL1": "F", "aL1": "R", "cL2": "F", "aL2": "R", "cR": "S", "aR": "R"}),
            ("tick", "F"),
            ("status", ALL_IDLE_LR),
        ],
    ),
    # after BehaviorTree.CPP's ComplexParallelTest.ConditionRightFalse
    "nested Parallel fails with its right branch": (
        left_right(),
        [
            ("plan", {"cL1": "S", "aL1": "R", "cL2": "S", "aL2": "R", "cR": "F", "aR": "R"}),
            ("tick", "F"),
            ("status", ALL_IDLE_LR),
        ],
    ),
    # after BehaviorTree.CPP's ComplexParallelTest.ConditionRightFalse_thresholdF_2
    "nested Parallel with failure_count=2 on the right keeps running": (
        left_right(right={"failure_count": "2"}),
        [
            ("plan", {"cL1": "S", "aL1": "RS", "cL2": "S", "aL2": "RS", "cR": "F", "aR": "RS"}),
            ("tick", "R"),
            (
                "status",
                {"left": "R", "cL1": "S", "cL2": "S", "aL1": "R", "aL2": "R", "right": "R", "cR": "F", "aR": "R"},
            ),
            ("tick", "S"),
            ("status", ALL_IDLE_LR),
        ],
    ),
    # after BehaviorTree.CPP's Parallel.FailingParallel
    "Parallel success_count=1 failure_count=3 succeeds with the first success": (
        single(
            wrap(
                "Parallel", step("first"), step("second"), step("third"), name="parallel", success_count="1", failure_count="3"
            )
        ),
        [
            ("plan", {"first": "RRS", "second": "RF", "third": "RRRS"}),
            ("run", "S"),
            ("count", {"first": 3, "second": 2, "third": 2}),
            ("status", {"third": "I"}),
        ],
    ),
    # after BehaviorTree.CPP's Parallel.ParallelAll (max_failures="1")
    "ParallelAll max_failures=1 fails after all finished": (
        single(wrap("ParallelAll", step("first"), step("second"), step("third"), max_failures="1")),
        [
            ("plan", {"first": "RF", "second": "RRS", "third": "RRS"}),
            ("run", "F"),
            ("count", {"first": 2, "second": 3, "third": 3}),
        ],
    ),
    # after BehaviorTree.CPP's Parallel.ParallelAll (max_failures="2")
    "ParallelAll max_failures=2 succeeds with one failure": (
        single(wrap("ParallelAll", step("first"), step("second"), step("third"), max_failures="2")),
        [
            ("plan", {"first": "RF", "second": "RRS", "third": "RRS"}),
            ("run", "S"),
            ("count", {"first": 2, "second": 3, "third": 3}),
        ],
    ),
    # after BehaviorTree.CPP's Parallel.Issue593
    "Parallel with a skipped child and a Sleep": (
        single(
            wrap(
                "Sequence",
                '<Script code="test := true"/>',
                wrap("Parallel", '<TestA _skipIf="test == true"/>', '<Sleep msec="100"/>', failure_count="1", success_count="-1"),
            )
        ),
        [("run", "S"), ("count", {"TestA": 0})],
    ),
    # after BehaviorTree.CPP's Parallel.PauseWithRetry (its timing checks left out)
    "Parallel: a _while pause halts a RetryUntilSuccessful, which runs _onHalted": (
        single(
            wrap(
                "Parallel",
                wrap("Sequence", '<Sleep msec="150"/>', '<Script code="paused := false"/>', '<Sleep msec="150"/>'),
                wrap(
                    "Sequence",
                    '<Script code="paused := true; done := false"/>',
                    '<RetryUntilSuccessful _while="paused" num_attempts="-1" _onHalted="done = true"><AlwaysFailure/></RetryUntilSuccessful>',
                ),
            )
        ),
        [("run", "S"), ("bb", {"done": True, "paused": False})],
    ),
    # after BehaviorTree.CPP's PostConditions.Issue601
    "Parallel failing halts a Sleep, which runs _onHalted and not _post": (
        single(
            wrap(
                "Sequence",
                "<Script code=\"test := 'start'\"/>",
                wrap(
                    "Parallel",
                    "<Sleep msec=\"1000\" _onHalted=\"test = 'halted'\" _post=\"test = 'post'\"/>",
                    "<AlwaysFailure/>",
                    failure_count="1",
                    success_count="-1",
                ),
            )
        ),
        [("run", "F"), ("bb", {"test": "halted"})],
    ),
}


@pytest.mark.parametrize("xml, steps", cases(CASES))
def test_parallel_family(xml, steps):
    Bench().play_case(xml, steps)
