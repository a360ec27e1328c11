"""How each built-in node ticks its children, what it returns, and whom it halts.

Each case is a tree of scripted leaves and a list of ticks. A tick is
(plan, expected root status, leaves ticked in order[, leaves IDLE afterwards]):
the plan sets what leaves return from that tick on (see Recorder.tick).
"""

import pytest

from kestrun.core import NodeStatus

from .core_helpers import STATUS
from .node_helpers import leaves, wrap


CASES = {
    "Sequence resumes at the running child and restarts after failure": (
        wrap("Sequence", leaves("a", "b")),
        [("a=S b=R", "R", "a b"), ("b=S", "S", "b", "a b"), ("b=F", "F", "a b"), ("b=S", "S", "a b")],
    ),
    "Sequence skips SKIPPED children, all skipped is SKIPPED": (
        wrap("Sequence", leaves("a", "b")),
        [("a=K b=S", "S", "a b"), ("b=K", "K", "a b")],
    ),
    "SequenceWithMemory retries the failed child only": (
        wrap("SequenceWithMemory", leaves("a", "b")),
        [("a=S b=F", "F", "a b"), ("b=S", "S", "b"), ("", "S", "a b")],
    ),
    "SequenceWithMemory keeps its place when its parent halts it": (
        wrap("ReactiveSequence", leaves("guard"), wrap("SequenceWithMemory", leaves("a", "b"))),
        # a finished within the tick: the parent re-checks its guard before b starts
        [("guard=S a=S b=R", "R", "guard a guard b"), ("guard=F", "F", "guard", "a b"), ("guard=S b=S", "S", "guard b")],
    ),
    "ReactiveSequence re-ticks earlier children and halts the running one on failure": (
        wrap("ReactiveSequence", leaves("a", "b")),
        [("a=S b=R", "R", "a b"), ("", "R", "a b"), ("a=F", "F", "a", "a b")],
    ),
    "ReactiveSequence halts a later running child when an earlier one runs": (
        wrap("ReactiveSequence", leaves("a", "b")),
        [("a=S b=R", "R", "a b"), ("a=R", "R", "a", "b")],
    ),
    "Fallback tries children in order and resumes at the running one": (
        wrap("Fallback", leaves("a", "b")),
        [("a=F b=R", "R", "a b"), ("b=F", "F", "b", "a b"), ("a=S", "S", "a")],
    ),
    "ReactiveFallback preempts a running child when an earlier one succeeds": (
        wrap("ReactiveFallback", leaves("a", "b")),
        [("a=F b=R", "R", "a b"), ("", "R", "a b"), ("a=S", "S", "a", "b")],
    ),
    "ReactiveFallback halts a later running child when an earlier one runs": (
        wrap("ReactiveFallback", leaves("a", "b")),
        [("a=F b=R", "R", "a b"), ("a=R", "R", "a", "b")],
    ),
    "Parallel needs all by default and does not re-tick finished children": (
        wrap("Parallel", leaves("a", "b")),
        [("a=S b=R", "R", "a b"), ("", "R", "b"), ("b=S", "S", "b", "a b")],
    ),
    "Parallel fails on the first failure and halts the running ones": (
        wrap("Parallel", leaves("a", "b")),
        [("a=R b=R", "R", "a b"), ("a=F", "F", "a", "a b")],
    ),
    "Parallel success_count=1 succeeds with one child and halts the rest": (
        wrap("Parallel", leaves("a", "b"), success_count="1"),
        [("a=R b=R", "R", "a b"), ("b=S", "S", "a b", "a")],
    ),
    "Parallel negative success_count counts from the end": (
        wrap("Parallel", leaves("a", "b", "c"), success_count="-2", failure_count="3"),
        [("a=S b=R c=F", "R", "a b c"), ("b=S", "S", "b")],
    ),
    "Parallel counts skipped children toward the default success count": (
        wrap("Parallel", leaves("a", "b")),
        [("a=K b=S", "S", "a b")],
    ),
    "Parallel fails once success is out of reach": (
        wrap("Parallel", leaves("a", "b", "c"), success_count="2", failure_count="3"),
        [("a=F b=R c=R", "R", "a b c"), ("b=F", "F", "b", "c")],
    ),
    "IfThenElse decides once, then ticks the chosen branch": (
        wrap("IfThenElse", leaves("if", "then", "else")),
        [("if=S then=R", "R", "if then"), ("if=F then=S", "S", "then"), ("else=F", "F", "if else")],
    ),
    "IfThenElse decides afresh after a halt": (
        wrap("ReactiveSequence", leaves("guard"), wrap("IfThenElse", leaves("if", "then", "else"))),
        [("guard=S if=S then=R", "R", "guard if then"), ("guard=F", "F", "guard", "then"), ("guard=S if=F else=S", "S", "guard if else")],
    ),
    "IfThenElse without else fails with its condition": (
        wrap("IfThenElse", leaves("if", "then")),
        [("if=F", "F", "if")],
    ),
    "WhileDoElse re-checks the condition and halts the other branch": (
        wrap("WhileDoElse", leaves("if", "then", "else")),
        [("if=S then=R else=R", "R", "if then"), ("if=F", "R", "if else", "then"), ("if=S", "R", "if then", "else")],
    ),
    "WhileDoElse without else halts the running branch when the condition fails": (
        wrap("WhileDoElse", leaves("if", "then")),
        [("if=S then=R", "R", "if then"), ("if=F", "F", "if", "then")],
    ),
    "Inverter swaps finished results and passes RUNNING": (
        wrap("Inverter", leaves("a")),
        [("a=S", "F", "a"), ("a=F", "S", "a"), ("a=R", "R", "a")],
    ),
    "ForceSuccess": (wrap("ForceSuccess", leaves("a")), [("a=F", "S", "a"), ("a=R", "R", "a")]),
    "ForceFailure": (wrap("ForceFailure", leaves("a")), [("a=S", "F", "a"), ("a=K", "K", "a")]),
    "Repeat runs quick cycles within one tick and stops on failure": (
        wrap("Repeat", leaves("a"), num_cycles="3"),
        [("a=S", "S", "a a a"), ("a=R", "R", "a"), ("a=S", "S", "a a a"), ("a=F", "F", "a")],
    ),
    "Repeat keeps its count across RUNNING ticks": (
        wrap("Repeat", leaves("a"), num_cycles="3"),
        [("a=SR", "R", "a a"), ("a=S", "S", "a a")],
    ),
    "Repeat starts its count afresh after a halt": (
        wrap("ReactiveSequence", leaves("guard"), wrap("Repeat", leaves("a"), num_cycles="3")),
        [("guard=S a=SR", "R", "guard a guard a"), ("guard=F", "F", "guard", "a"),
         ("guard=S a=S", "S", "guard a guard a guard a")],
    ),
    "Repeat -1 yields a tick per cycle": (
        wrap("Repeat", leaves("a"), num_cycles="-1"),
        [("a=S", "R", "a"), ("", "R", "a"), ("a=F", "F", "a")],
    ),
    "Repeat 0 never ticks its child": (wrap("Repeat", leaves("a"), num_cycles="0"), [("a=F", "S", "")]),
    "RetryUntilSuccessful retries within one tick": (
        wrap("RetryUntilSuccessful", leaves("a"), num_attempts="3"),
        [("a=F", "F", "a a a"), ("a=FS", "S", "a a"), ("a=F", "F", "a a a"), ("a=R", "R", "a")],
    ),
    "RetryUntilSuccessful keeps its count across RUNNING ticks": (
        wrap("RetryUntilSuccessful", leaves("a"), num_attempts="3"),
        [("a=FR", "R", "a a"), ("a=F", "F", "a a")],
    ),
    "RetryUntilSuccessful -1 yields a tick per attempt": (
        wrap("RetryUntilSuccessful", leaves("a"), num_attempts="-1"),
        [("a=F", "R", "a"), ("", "R", "a"), ("a=S", "S", "a")],
    ),
    "KeepRunningUntilFailure turns success into RUNNING": (
        wrap("KeepRunningUntilFailure", leaves("a")),
        [("a=S", "R", "a", "a"), ("a=R", "R", "a"), ("a=F", "F", "a")],
    ),
    "AlwaysSuccess and AlwaysFailure": (
        wrap("Fallback", "<AlwaysFailure/>", wrap("Sequence", "<AlwaysSuccess/>", leaves("a"))),
        [("a=S", "S", "a"), ("a=F", "F", "a")],
    ),
}


@pytest.mark.parametrize("body, ticks", CASES.values(), ids=CASES.keys())
def test_node_semantics(scripted, body, ticks):
    scripted.load(body)
    for number, (plan, expected, ticked, *idle) in enumerate(ticks, start=1):
        status = scripted.tick(plan)
        where = f"tick {number}"
        assert status is STATUS[expected], where
        assert scripted.ticked == ticked.split(), where
        statuses = scripted.statuses()
        for name in idle[0].split() if idle else ():
            assert statuses[name] is NodeStatus.IDLE, f"{where}: {name} should have been halted"


def test_finished_tree_leaves_every_child_idle(scripted):
    scripted.load(wrap("Sequence", wrap("Parallel", leaves("a", "b")), wrap("Inverter", leaves("c"))))
    assert scripted.tick("a=S b=S c=F") is NodeStatus.SUCCESS
    statuses = scripted.statuses()
    assert statuses.pop("Sequence") is NodeStatus.SUCCESS
    assert set(statuses.values()) == {NodeStatus.IDLE}


def test_running_status_is_visible_on_the_running_path(scripted):
    scripted.load(wrap("Sequence", leaves("a"), wrap("ForceSuccess", leaves("b"))))
    assert scripted.tick("a=S b=R") is NodeStatus.RUNNING
    assert scripted.statuses() == {
        "Sequence": NodeStatus.RUNNING,
        "a": NodeStatus.SUCCESS,
        "ForceSuccess": NodeStatus.RUNNING,
        "b": NodeStatus.RUNNING,
    }


def test_reset_tree_forgets_memory_and_keeps_the_blackboard(scripted):
    scripted.load(wrap("SequenceWithMemory", leaves("a", "b")))
    scripted.engine.set_blackboard_data("kept", 42)
    assert scripted.tick("a=S b=R") is NodeStatus.RUNNING
    scripted.engine.reset_tree()
    assert set(scripted.statuses().values()) == {NodeStatus.IDLE}
    assert scripted.tick("b=S") is NodeStatus.SUCCESS
    assert scripted.ticked == ["a", "b"]
    assert scripted.engine.get_blackboard_data("kept") == 42
