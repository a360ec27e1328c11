"""The decorators BehaviorTree.CPP 4.10 has beyond the classic ones (the timers: test_time.py)."""

import collections

import pytest

from kestrun.core import NodeStatus, TreeLoadError
from kestrun.engine.sequential_engine import SequentialEngine

from .core_helpers import tree_xml
from .node_helpers import Recorder, leaves, run_ticks, wrap

CASES = {
    "RunOnce skips after the first run": (
        wrap("RunOnce", leaves("a")),
        [("a=R", "R", "a"), ("a=F", "F", "a", "a"), ("", "K", ""), ("", "K", "")],
    ),
    "RunOnce then_skip=false repeats the result without ticking": (
        wrap("RunOnce", leaves("a"), then_skip="false"),
        [("a=S", "S", "a"), ("a=F", "S", "")],
    ),
    "Precondition ticks the child while its script holds": (
        wrap("Precondition", leaves("a"), **{"if": "x &gt; 1"}),
        [("x:=0 a=S", "F", ""), ("x:=2", "S", "a", "a")],
    ),
    "Precondition else": (
        wrap("Precondition", leaves("a"), **{"if": "x &gt; 1", "else": "SKIPPED"}),
        [("x:=0 a=S", "K", "")],
    ),
    "SkipUnlessUpdated runs the child once per write": (
        wrap("SkipUnlessUpdated", leaves("a"), entry="x"),
        [("a=S", "K", ""), ("x:=1", "S", "a"), ("", "K", ""), ("x:=1", "S", "a")],
    ),
    "SkipUnlessUpdated goes on with a running child": (
        wrap("SkipUnlessUpdated", leaves("a"), entry="{x}"),
        [("x:=1 a=R", "R", "a"), ("a=S", "S", "a")],
    ),
    "WaitValueUpdate is RUNNING until the entry is written": (
        wrap("WaitValueUpdate", leaves("a"), entry="x"),
        [("a=S", "R", ""), ("x:=1", "S", "a"), ("", "R", "")],
    ),
    "a halted WaitValueUpdate halts its child": (
        wrap("ReactiveSequence", leaves("guard"), wrap("WaitValueUpdate", leaves("a"), entry="x")),
        [("guard=S x:=1 a=R", "R", "guard a"), ("guard=F", "F", "guard ~a", "a")],
    ),
    "a halted Delay halts its child": (
        wrap("ReactiveSequence", leaves("guard"), wrap("Delay", leaves("a"), delay_msec="0")),
        [("guard=S a=R", "R", "guard guard a"), ("guard=F", "F", "guard ~a", "a")],
    ),
    "LoopInt ticks the child once per element": (
        wrap("LoopInt", leaves("a"), queue="1;2;3", value="{v}"),
        [("a=S", "R", "a"), ("", "R", "a"), ("", "R", "a"), ("", "S", ""), ("", "R", "a")],
    ),
    "LoopInt stops at the first failure": (
        wrap("LoopInt", leaves("a"), queue="1;2", value="{v}"),
        [("a=F", "F", "a"), ("a=S", "R", "a")],
    ),
    "LoopString if_empty": (wrap("LoopString", leaves("a"), queue="", if_empty="FAILURE"), [("a=S", "F", "")]),
}


@pytest.mark.parametrize("body, ticks", CASES.values(), ids=CASES.keys())
def test_decorators(body, ticks):
    run_ticks(body, ticks)


def test_run_once_is_forgotten_by_reset_tree():
    recorder = run_ticks(wrap("RunOnce", leaves("a")), [("a=S", "S", "a"), ("", "K", "")])
    recorder.engine.reset_tree()
    assert recorder.tick() is NodeStatus.SUCCESS and recorder.events == ["a"]


class Collect:
    """An action that records the value of its `v` input port."""

    def __init__(self):
        self.values = []

    def __call__(self, node):
        self.values.append(node.getInputObject("v"))
        return NodeStatus.SUCCESS


@pytest.fixture
def collecting(engine):
    collect = Collect()
    engine.register_action_behavior("Collect", collect, [{"name": "v", "type": "object", "direction": "input"}])
    return engine, collect


LOOPS = {
    "LoopInt literal": ('<LoopInt queue="1;2;3" value="{v}">', None, [1, 2, 3]),
    "LoopDouble literal": ('<LoopDouble queue="1.5;2" value="{v}">', None, [1.5, 2.0]),
    "LoopBool literal": ('<LoopBool queue="true;0;False" value="{v}">', None, [True, False, False]),
    "LoopString literal": ('<LoopString queue="a;b c;" value="{v}">', None, ["a", "b c", ""]),
    "a Python list, consumed in place": ('<LoopInt queue="{q}" value="{v}">', [4, 5], [4, 5]),
    "a deque": ('<LoopString queue="{q}" value="{v}">', collections.deque(["x", "y"]), ["x", "y"]),
    "a string entry": ('<LoopDouble queue="{q}" value="{v}">', "1;2.5", [1.0, 2.5]),
}


@pytest.mark.parametrize("opening, queue, expected", LOOPS.values(), ids=LOOPS.keys())
def test_loops_hand_each_element_to_the_child(collecting, opening, queue, expected):
    collecting, collect = collecting
    element = opening.split()[0][1:]
    collecting.create_tree_from_text(tree_xml(f'{opening}<Collect v="{{v}}"/></{element}>'))
    if queue is not None:
        collecting.set_blackboard_data("q", queue)
    assert collecting.tick_until_success() == len(expected) + 1
    assert collect.values == expected
    assert [type(value) for value in collect.values] == [type(value) for value in expected]
    if isinstance(queue, (list, collections.deque)):
        assert len(queue) == 0 and collecting.get_blackboard_data("q") is queue


@pytest.mark.parametrize(
    "queue, message",
    [(["a"], "queue element 'a' is not an integer"), ({"a": 1}, "holds dict; expected a list")],
    ids=["element of the wrong type", "no queue"],
)
def test_loop_queue_errors(collecting, queue, message):
    collecting, _ = collecting
    collecting.create_tree_from_text(tree_xml('<LoopInt name="loop" queue="{q}" value="{v}"><Collect v="{v}"/></LoopInt>'))
    collecting.set_blackboard_data("q", queue)
    with pytest.raises(RuntimeError, match=message):
        collecting.tick_once()


PORT_ERRORS = {
    "a literal of the wrong type": ('<RunOnce then_skip="maybe"><AlwaysSuccess/></RunOnce>', 'then_skip="maybe" is not a boolean'),
    "a bad queue literal": ('<LoopInt queue="1;x"><AlwaysSuccess/></LoopInt>', "element 'x' is not an integer"),
    "a missing entry port": ("<SkipUnlessUpdated><AlwaysSuccess/></SkipUnlessUpdated>", "missing attribute entry"),
    "a bad status": ('<Precondition if="true" else="MAYBE"><AlwaysSuccess/></Precondition>', 'else="MAYBE" is not a status'),
    "Switch with the wrong number of children": ('<Switch2 variable="{v}"><AlwaysSuccess/></Switch2>', "takes exactly 3 children"),
    "TryCatch with one child": ("<TryCatch><AlwaysSuccess/></TryCatch>", "takes at least 2 children"),
    "an output set to a literal": ('<LoopInt queue="1" value="v"><AlwaysSuccess/></LoopInt>', "must name a blackboard entry"),
    "ParallelAll max_failures above the children": ('<ParallelAll max_failures="3"><AlwaysSuccess/></ParallelAll>', "asks for 3 of 1 children"),
}


@pytest.mark.parametrize("body, message", PORT_ERRORS.values(), ids=PORT_ERRORS.keys())
def test_port_errors_are_load_errors(engine, body, message):
    with pytest.raises(TreeLoadError, match=message):
        engine.create_tree_from_text(tree_xml(body))


def test_ports_read_from_entries_at_each_tick():
    recorder = Recorder()
    recorder.load(wrap("Repeat", leaves("a"), num_cycles="{n}"))
    assert recorder.tick("n:=2 a=S") is NodeStatus.SUCCESS and recorder.events == ["a", "a"]
    assert recorder.tick("n:='3'") is NodeStatus.SUCCESS and recorder.events == ["a", "a", "a"]
    recorder.engine.set_blackboard_data("n", "lots")
    with pytest.raises(RuntimeError, match="port num_cycles reads blackboard key 'n', which holds 'lots', not an integer"):
        recorder.tick()


def test_set_blackboard_keeps_the_number_kind_of_its_entry(engine):
    engine.create_tree_from_text(tree_xml('<Sequence><SetBlackboard output_key="n" value="7"/><SetBlackboard output_key="s" value="7"/></Sequence>'))
    engine.set_blackboard_data("n", 1)
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert (engine.get_blackboard_data("n"), engine.get_blackboard_data("s")) == (7, "7")
    engine.create_tree_from_text(tree_xml('<SetBlackboard name="set" output_key="n" value="seven"/>'))
    engine.set_blackboard_data("n", 1)
    with pytest.raises(RuntimeError, match="cannot store 'seven' in blackboard key 'n', which holds integer 1"):
        engine.tick_once()


def test_unset_blackboard_and_was_entry_updated(engine):
    engine.create_tree_from_text(tree_xml(
        '<Sequence><WasEntryUpdated entry="x"/><UnsetBlackboard key="x"/><Inverter><WasEntryUpdated entry="{x}"/></Inverter></Sequence>'
    ))
    assert engine.tick_once() is NodeStatus.FAILURE  # never written
    engine.set_blackboard_data("x", 1)
    assert engine.tick_once() is NodeStatus.SUCCESS
    assert engine.get_blackboard_data("x") is None and "x" not in engine.get_all_blackboard_data()
    assert engine.tick_once() is NodeStatus.FAILURE  # not written since
