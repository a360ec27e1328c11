"""Pre- and post-condition attributes on any node, SKIPPED, and how Python actions learn of halts."""

import pytest

from kestrun.core import NodeStatus

from .core_helpers import tree_xml
from .node_helpers import Recorder, leaves, run_ticks, wrap


def leaf(name, **attributes):
    attrs = "".join(f' {key}="{value}"' for key, value in attributes.items())
    return f'<Leaf name="{name}"{attrs}/>'


CASES = {
    "_skipIf skips without ticking, the parent goes on": (
        wrap("Sequence", leaf("a", _skipIf="x"), leaves("b")),
        [("x:=1 a=F b=S", "S", "b", "a"), ("x:=0", "F", "a")],
    ),
    "_successIf and _failureIf answer without ticking": (
        wrap("Sequence", leaf("a", _successIf="x == 1", _failureIf="x == 2"), leaves("b")),
        [("x:=1 a=F b=S", "S", "b"), ("x:=2", "F", ""), ("x:=0", "F", "a")],
    ),
    "_failureIf is checked before _successIf": (leaf("a", _successIf="true", _failureIf="true"), [("a=S", "F", "")]),
    "pre-conditions are checked when a node starts, not while it runs": (
        leaf("a", _skipIf="x"),
        [("x:=0 a=R", "R", "a"), ("x:=1", "R", "a"), ("a=S", "S", "a"), ("", "K", "")],
    ),
    "_while skips a node that would start, and halts a running one": (
        wrap("Sequence", leaf("a", _while="x"), leaves("b")),
        [("x:=0 a=R b=S", "S", "b"), ("x:=1", "R", "a"), ("x:=0", "S", "~a b", "a")],
    ),
    "a Sequence whose children all skip is skipped": (
        wrap("Fallback", wrap("Sequence", leaf("a", _skipIf="true"), leaf("b", _skipIf="true")), leaves("c")),
        [("c=F", "F", "c")],
    ),
    "SKIPPED passes through decorators": (wrap("Inverter", leaf("a", _skipIf="true")), [("a=S", "K", "")]),
    "conditions on a SubTree run in the blackboard that uses it": (
        wrap("Sequence", '<SubTree ID="Inner" _skipIf="x"/>', leaves("b")),
        [("x:=1 a=S b=S", "S", "b"), ("x:=0", "S", "a b")],
        ("Inner", leaves("a")),
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_pre_conditions_and_skipping(case):
    body, ticks, *subtrees = case
    run_ticks(body, ticks, *subtrees)


POST = {"_onSuccess": "done := 'yes'", "_onFailure": "done := 'no'", "_post": "n += 1", "_onHalted": "halted := true"}


@pytest.mark.parametrize(
    "plan, done, n, halted",
    [("a=S", "yes", 1, None), ("a=F", "no", 1, None), ("a=R guard=F", None, 0, True)],
    ids=["success", "failure", "halted while running"],
)
def test_post_conditions(plan, done, n, halted):
    recorder = Recorder()
    attributes = "".join(f' {key}="{value}"' for key, value in POST.items())
    recorder.load(wrap("ReactiveSequence", leaves("guard"), f'<Leaf name="a"{attributes}/>'))
    recorder.engine.set_blackboard_data("n", 0)
    recorder.tick("guard=S a=R" if halted else "guard=S " + plan)
    if halted:
        recorder.tick("guard=F")
    bb = recorder.engine.get_blackboard_data
    assert (bb("done"), bb("n"), bb("halted")) == (done, n, halted)


def test_a_skipped_node_stays_idle_and_runs_no_post_condition():
    recorder = run_ticks(wrap("Sequence", leaf("a", _skipIf="true", _post="ran := 1"), leaves("b")), [("a=S b=S", "S", "b", "a")])
    assert recorder.engine.get_blackboard_data("ran") is None


def test_a_failing_condition_script_names_node_and_attribute():
    recorder = Recorder()
    recorder.load(leaf("a", _skipIf="missing &gt; 1"))
    with pytest.raises(RuntimeError, match=r"^node 'a' \(Leaf\): _skipIf script 'missing > 1': entry 'missing' was never written$"):
        recorder.tick("a=S")


class Walk:
    """An action class: a callable with a halt method, as BehaviorTree.CPP's StatefulActionNode."""

    def __init__(self):
        self.log = []

    def __call__(self, node):
        self.log.append(("tick", node.name, node.status))
        return NodeStatus.RUNNING

    def halt(self, node):
        self.log.append(("halt", node.name, node.status))


def test_halted_actions_hear_of_it_through_their_halt_method(engine):
    walk = Walk()
    engine.register_action_behavior("Walk", walk, [])
    engine.register_action_behavior("Guard", lambda node: NodeStatus.FAILURE if engine.get_blackboard_data("stop") else NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(tree_xml('<ReactiveSequence><Guard/><Walk name="w"/></ReactiveSequence>'))
    engine.tick_n_times(2)
    engine.set_blackboard_data("stop", True)
    assert engine.tick_once() is NodeStatus.FAILURE
    assert walk.log == [("tick", "w", NodeStatus.IDLE), ("tick", "w", NodeStatus.RUNNING), ("halt", "w", NodeStatus.RUNNING)]


def test_a_halt_attribute_on_a_function_is_called_and_finished_actions_are_not_halted(engine):
    halts = []

    def wait(node):
        return NodeStatus.RUNNING

    wait.halt = lambda node: halts.append(node.name)
    engine.register_action_behavior("Wait", wait, [])
    engine.register_action_behavior("Done", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(tree_xml('<Parallel success_count="1"><Wait name="w"/><Done/></Parallel>'))
    assert engine.tick_once() is NodeStatus.SUCCESS and halts == ["w"]
    engine.create_tree_from_text(tree_xml('<Sequence><Wait name="w2"/></Sequence>'))
    engine.tick_once()
    engine.reset_tree()  # halts what runs, as haltTree does
    assert halts == ["w", "w2"]


def test_an_exception_from_halt_propagates_and_the_tree_stays_usable(engine):
    class Boom(Exception):
        pass

    def wait(node):
        return NodeStatus.RUNNING

    def explode(node):
        raise Boom("from halt")

    wait.halt = explode
    engine.register_action_behavior("Wait", wait, [])
    engine.register_action_behavior("Guard", lambda node: NodeStatus.FAILURE if engine.get_blackboard_data("stop") else NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(tree_xml("<ReactiveSequence><Guard/><Wait/></ReactiveSequence>"))
    engine.tick_once()
    engine.set_blackboard_data("stop", True)
    with pytest.raises(Boom):
        engine.tick_once()
    assert {node["status"] for node in engine.get_tree_status()["nodes"]} == {NodeStatus.IDLE}


def test_a_halt_attribute_that_is_no_callable_is_refused(engine):
    class Odd:
        halt = 3

        def __call__(self, node):
            return NodeStatus.SUCCESS

    with pytest.raises(TypeError, match="halt attribute must be callable"):
        engine.register_action_behavior("Odd", Odd(), [])
