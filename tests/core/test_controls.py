"""The controls BehaviorTree.CPP 4.10 has beyond the classic ones, and how every control halts.

Each case is a tree and its ticks: (plan, root status, events[, IDLE afterwards]),
events being the leaves ticked and, as "~name", the leaves halted (see Recorder).
"""

import pytest

from kestrun.core import NodeStatus

from .node_helpers import Recorder, leaves, run_ticks, wrap


def guarded(node):
    """`node` under a ReactiveSequence whose first child is the leaf "guard"."""
    return wrap("ReactiveSequence", leaves("guard"), node)


CASES = {
    # The async controls hand control back after a child that finished at once,
    # so a reactive parent re-checks its guard in between; the plain ones do not.
    "AsyncSequence hands back control between children": (
        guarded(wrap("AsyncSequence", leaves("a", "b"))),
        [("guard=S a=S b=S", "S", "guard a guard b", "a b")],
    ),
    "Sequence keeps control": (
        guarded(wrap("Sequence", leaves("a", "b"))),
        [("guard=S a=S b=S", "S", "guard a b")],
    ),
    "AsyncSequence alone finishes within one tick_once": (
        wrap("AsyncSequence", leaves("a", "b", "c")),
        [("a=S b=S c=F", "F", "a b c", "a b c")],
    ),
    "AsyncFallback hands back control between children": (
        guarded(wrap("AsyncFallback", leaves("a", "b"))),
        [("guard=S a=F b=R", "R", "guard a guard b"), ("guard=F", "F", "guard ~b", "b")],
    ),
    "ParallelAll waits for every child and fails on max_failures (default 1)": (
        wrap("ParallelAll", leaves("a", "b", "c")),
        [("a=S b=F c=R", "R", "a b c"), ("", "R", "c"), ("c=S", "F", "c", "a b c"), ("a=S b=S c=S", "S", "a b c")],
    ),
    "ParallelAll max_failures=2 tolerates one failure": (
        wrap("ParallelAll", leaves("a", "b", "c"), max_failures="2"),
        [("a=F b=S c=S", "S", "a b c"), ("a=F b=F", "F", "a b c")],
    ),
    "ParallelAll all children skipped": (wrap("ParallelAll", leaves("a", "b")), [("a=K b=K", "K", "a b")]),
    "Parallel halts the running children when it finishes": (
        wrap("Parallel", leaves("a", "b"), success_count="1"),
        [("a=R b=R", "R", "a b"), ("b=S", "S", "a b ~a", "a b")],
    ),
    "TryCatch runs the catch block after a failure and fails": (
        wrap("TryCatch", leaves("a", "b", "catch")),
        [("a=S b=F catch=S", "F", "a b catch", "a b catch"), ("b=S", "S", "a b", "a b catch")],
    ),
    "TryCatch ticks a running catch block until it finishes": (
        wrap("TryCatch", leaves("a", "catch")),
        [("a=F catch=R", "R", "a catch"), ("catch=S", "F", "catch")],
    ),
    "TryCatch halted without catch_on_halt": (
        guarded(wrap("TryCatch", leaves("a", "catch"))),
        [("guard=S a=R catch=S", "R", "guard a"), ("guard=F", "F", "guard ~a")],
    ),
    "TryCatch catch_on_halt runs the catch block when halted": (
        guarded(wrap("TryCatch", leaves("a", "catch"), catch_on_halt="true")),
        [("guard=S a=R catch=S", "R", "guard a"), ("guard=F", "F", "guard ~a catch", "a catch")],
    ),
    "TryCatch catch_on_halt halts a catch block that runs on": (
        guarded(wrap("TryCatch", leaves("a", "catch"), catch_on_halt="true")),
        [("guard=S a=R catch=R", "R", "guard a"), ("guard=F", "F", "guard ~a catch ~catch", "catch")],
    ),
    "TryCatch with every try child skipped": (wrap("TryCatch", leaves("a", "catch")), [("a=K", "K", "a")]),
    "Switch picks the case equal to variable, else the last child": (
        wrap("Switch3", leaves("one", "bee", "red", "other"), variable="{v}", case_1="1", case_2="b", case_3="RED"),
        [("v:=1 one=S", "S", "one"), ("v:='b' bee=S", "S", "bee"), ("v:=7 other=S", "S", "other"),
         ("v:='1.0'", "S", "one"), ("v:='RED' red=S", "S", "one")],
    ),
    "Switch without its variable written runs the default": (
        wrap("Switch2", leaves("one", "two", "other"), variable="{unset}", case_1="1", case_2="2"),
        [("other=F", "F", "other")],
    ),
    "Switch cases may be entries": (
        wrap("Switch2", leaves("one", "two", "other"), variable="{v}", case_1="{c1}", case_2="x"),
        [("v:=5 c1:=5 one=S", "S", "one"), ("c1:=6 other=S", "S", "other")],
    ),
    "Switch halts the running case when the variable changes": (
        wrap("Switch2", leaves("one", "two", "other"), variable="{v}", case_1="1", case_2="2"),
        [("v:=1 one=R two=S", "R", "one"), ("v:=2", "S", "~one two", "one two")],
    ),
    "Switch passes a skipped case on": (
        wrap("Switch2", leaves("one", "two", "other"), variable="{v}", case_1="1", case_2="2"),
        [("v:=2 two=K", "K", "two")],
    ),
    # Halting of RUNNING children, family by family.
    "ReactiveSequence halts the running child when an earlier one fails": (
        wrap("ReactiveSequence", leaves("a", "b")),
        [("a=S b=R", "R", "a b"), ("a=F", "F", "a ~b", "a b")],
    ),
    "ReactiveFallback halts the running child when an earlier one succeeds": (
        wrap("ReactiveFallback", leaves("a", "b")),
        [("a=F b=R", "R", "a b"), ("a=S", "S", "a ~b", "b")],
    ),
    "a halted Sequence halts its running child": (
        guarded(wrap("Sequence", leaves("a", "b"))),
        [("guard=S a=S b=R", "R", "guard a b"), ("guard=F", "F", "guard ~b", "a b")],
    ),
    "a halted IfThenElse halts its branch": (
        guarded(wrap("IfThenElse", leaves("if", "then"))),
        [("guard=S if=S then=R", "R", "guard if then"), ("guard=F", "F", "guard ~then", "then")],
    ),
    "WhileDoElse halts the branch its condition left": (
        wrap("WhileDoElse", leaves("if", "then", "else")),
        [("if=S then=R else=R", "R", "if then"), ("if=F", "R", "if ~then else")],
    ),
    "a halted SubTree halts what runs in it": (
        guarded('<SubTree ID="Inner"/>'),
        [("guard=S a=R", "R", "guard a"), ("guard=F", "F", "guard ~a", "a")],
        ("Inner", leaves("a")),
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_controls(case):
    body, ticks, *subtrees = case
    run_ticks(body, ticks, *subtrees)


@pytest.mark.parametrize("control, count, outcome", [
    ("Parallel", "success_count", "succeed"),
    ("Parallel", "failure_count", "fail"),
    ("ParallelAll", "max_failures", "fail"),
])
def test_a_parallel_count_past_its_children_is_refused_at_the_tick(control, count, outcome):
    # A literal count is refused at load; one read from the blackboard only when it ticks.
    recorder = Recorder()
    recorder.load(wrap(control, leaves("a", "b"), name="p", **{count: "{n}"}))
    with pytest.raises(RuntimeError) as raised:
        recorder.tick("a=S b=S n:=3")
    assert str(raised.value) == f"node 'p' ({control}): {count} asks for 3 of 2 children; it can never {outcome}"
    assert recorder.events == []


def test_reset_tree_halts_running_children_and_forgets_control_memory():
    recorder = run_ticks(
        wrap("Parallel", wrap("SequenceWithMemory", leaves("a", "b")), wrap("TryCatch", leaves("c", "catch"))),
        # a finished at once: SequenceWithMemory hands back control, and the tree is ticked again
        [("a=S b=R c=F catch=R", "R", "a c catch b catch")],
    )
    recorder.events = []
    recorder.engine.reset_tree()
    assert recorder.events == ["~b", "~catch"]
    assert set(recorder.statuses().values()) == {NodeStatus.IDLE}
    recorder.tick("b=S c=S catch=S")
    assert recorder.events == ["a", "c", "b"]  # from the first child again, the catch block forgotten
