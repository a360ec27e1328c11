"""Observers: reading a tree's nodes, statuses and tick from any thread without waiting for its tick."""

import gc
import json
import signal
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

import bounded
import kestrun.engine.thread_engine as te
from kestrun import _core
from kestrun.core import NodeStatus
from kestrun.engine.sequential_engine import SequentialEngine

I, R, S, F = NodeStatus.IDLE, NodeStatus.RUNNING, NodeStatus.SUCCESS, NodeStatus.FAILURE
WAIT = 10  # seconds any wait of these tests may last at most

TREE = """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <Script code="x := 1"/>
      <SubTree ID="Child" name="first" value="{x}"/>
      <Fallback>
        <Gate name="gate"/>
        <SubTree ID="Child" value="{x}"/>
      </Fallback>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Child">
    <Inverter><ScriptCondition code="value == 2"/></Inverter>
  </BehaviorTree>
</root>"""

# BehaviorTree.CPP numbers nodes as it creates them: depth-first, a SubTree node before
# the nodes of its tree, each use of a tree with nodes of its own.
NODES = [
    (1, "top", "Sequence", "Control", None),
    (2, "Script", "Script", "Action", 1),
    (3, "first", "SubTree", "SubTree", 1),
    (4, "Inverter", "Inverter", "Decorator", 3),
    (5, "ScriptCondition", "ScriptCondition", "Condition", 4),
    (6, "Fallback", "Fallback", "Control", 1),
    (7, "gate", "Gate", "Action", 6),
    (8, "Child", "SubTree", "SubTree", 6),
    (9, "Inverter", "Inverter", "Decorator", 8),
    (10, "ScriptCondition", "ScriptCondition", "Condition", 9),
]


@pytest.fixture
def gated_engine(gate):
    engine = SequentialEngine()
    engine.register_action_behavior("Gate", gate, [])
    engine.create_tree_from_text(TREE)
    return engine


def run_in_background(fn, *args):
    outcome = {}

    def run():
        try:
            outcome["value"] = fn(*args)
        except BaseException as error:  # handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def expected_bytes(rows, groot):
    out = b""
    for uid, status, was in rows:
        code = status.value
        if groot and status is I and was is not None:
            code = 10 + was.value
        out += struct.pack("<HB", uid, code)
    return out


def test_nodes_follow_creation_order_with_subtrees(gated_engine):
    observer = gated_engine.observer()
    assert observer.tree_id == "Main" and observer.alive
    assert observer.nodes() == NODES
    never_ran = [(uid, I, None) for uid in range(1, 11)]
    assert observer.statuses() == never_ran
    assert observer.tick_info() == {"tick_count": 0, "ticking": False, "current": None,
                                    "last_tick_began": None, "last_tick_seconds": None}


def test_reads_during_a_blocked_tick_do_not_wait_for_it(gated_engine, gate):
    observer = gated_engine.observer()
    before = time.time()
    thread, outcome = run_in_background(gated_engine.tick_once)
    assert gate.entered.wait(WAIT)
    # The tick is held inside the action until the gate opens, after these reads.
    during = [(1, R, None), (2, S, None), (3, S, None), (4, I, S), (5, I, F), (6, R, None), (7, I, None),
              (8, I, None), (9, I, None), (10, I, None)]
    assert observer.statuses() == during
    assert observer.status_bytes() == expected_bytes(during, groot=True)
    assert observer.status_bytes(groot=False) == expected_bytes(during, groot=False)
    info = observer.tick_info()
    assert info["ticking"] is True and info["current"] == 7 and info["tick_count"] == 0
    assert info["last_tick_seconds"] is None and before <= info["last_tick_began"] <= time.time()
    gate.opened.set()
    thread.join(WAIT)
    assert not thread.is_alive() and outcome == {"value": S}

    # Everything went back to IDLE with the tree's success; the second use of Child never ran.
    after = [(uid, I, S) for uid in (1, 2, 3, 4)] + [(5, I, F), (6, I, S), (7, I, S)] + [
        (uid, I, None) for uid in (8, 9, 10)]
    assert observer.statuses() == after
    info = observer.tick_info()
    assert (info["tick_count"], info["ticking"], info["current"]) == (1, False, None)
    assert info["last_tick_seconds"] > 0


def test_a_tick_that_raises_leaves_no_tick_in_progress(engine):
    def broken(node):
        raise ValueError("broken action")

    engine.register_action_behavior("Broken", broken, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><Sequence><Broken/></Sequence></BehaviorTree></root>')
    observer = engine.observer()
    with pytest.raises(ValueError):
        engine.tick_once()
    info = observer.tick_info()
    assert (info["ticking"], info["current"], info["tick_count"]) == (False, None, 0)
    # The reset after the error shows as the Sequence leaving RUNNING.
    assert observer.statuses() == [(1, I, R), (2, I, None)]


ONE_NODE = '<root BTCPP_format="4"><BehaviorTree ID="{}"><AlwaysSuccess/></BehaviorTree></root>'


def listed(observer):
    return [entry for entry in _core.watched_trees() if entry[2].tree_id == observer.tree_id]


@pytest.mark.parametrize("ending", ["replaced", "dropped"])
def test_an_observer_outlives_its_tree(ending):
    engine = SequentialEngine()
    engine.create_tree_from_text(ONE_NODE.format("Gone"))
    observer = engine.observer()
    (owner, tree_id, _), = listed(observer)
    assert owner is engine and tree_id == "Gone"
    with pytest.raises(_core.TreeLoadError):
        engine.create_tree_from_text("<root>")
    assert observer.alive  # a failed load keeps the tree
    if ending == "replaced":
        engine.create_tree_from_text(ONE_NODE.format("Next"))
    else:
        del engine, owner
        gc.collect()
    assert not observer.alive and observer.tree_id == "Gone" and listed(observer) == []
    for read in (observer.nodes, observer.statuses, observer.status_bytes, observer.tick_info):
        with pytest.raises(RuntimeError, match="tree 'Gone' has stopped"):
            read()


def long_named_tree(prefix, count=300):
    # Names too long for a string's inline room: each sits in a heap block of its own,
    # which the names of a tree built next take over once this tree is freed.
    leaves = "".join(f'<AlwaysSuccess name="{prefix}-{i:04d}-{"x" * 24}"/>' for i in range(count))
    return tree_xml_of(f"<Sequence>{leaves}</Sequence>")


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="collections start only from the interpreter loop: none can start inside a native read")
@pytest.mark.parametrize("ending", ["replaced", "dropped"])
@pytest.mark.parametrize("read", ["nodes", "statuses"])
def test_a_collection_inside_a_read_that_stops_the_tree_leaves_the_read_whole(read, ending):
    engines = [SequentialEngine()]
    engines[0].create_tree_from_text(long_named_tree("old"))
    engines[0].tick_once()
    observer = engines[0].observer()
    reader = getattr(observer, read)
    expected = reader()
    built_after = []

    def stop_the_tree(phase, _info):
        if phase != "start" or built_after:
            return
        if ending == "replaced":
            engines[0].create_tree_from_text(long_named_tree("new"))
        else:
            engines.clear()
        # Whatever the stopped tree freed is handed out again.
        built_after.append(SequentialEngine())
        built_after[0].create_tree_from_text(long_named_tree("new"))

    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(stop_the_tree)
    # Past the read's first tuples, well before its last: the collection starts inside it.
    gc.set_threshold(50)
    try:
        seen = reader()
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(stop_the_tree)
    assert built_after and not observer.alive
    assert seen == expected


def test_observer_needs_a_loaded_tree(engine):
    with pytest.raises(RuntimeError, match="no tree is loaded"):
        engine.observer()


def test_thread_engine_trees_are_watched_without_commands(gate):
    engine = te.ThreadEngine()
    try:
        engine.register_action_behavior("Gate", gate, [])
        engine.create_tree_from_text(TREE, "walker")
        thread, outcome = run_in_background(engine.tick_once, "walker")
        assert gate.entered.wait(WAIT)
        # The worker is held inside the tick: these answers come without it.
        mine = [entry for entry in _core.watched_trees() if entry[0] is engine]
        assert [(tree_id, observer.tree_id) for _, tree_id, observer in mine] == [("walker", "Main")]
        assert mine[0][2].tick_info()["current"] == 7
        gate.opened.set()
        thread.join(WAIT)
        assert outcome == {"value": S}
        engine.stop_tree("walker")
        assert [entry for entry in _core.watched_trees() if entry[0] is engine] == []
        assert not mine[0][2].alive
    finally:
        gate.opened.set()
        engine.stop_all_trees()


# ---------------------------------------------------------------- transition recordings

def tree_xml_of(body, tree_id="M"):
    return f'<root BTCPP_format="4"><BehaviorTree ID="{tree_id}">{body}</BehaviorTree></root>'


def test_recording_sees_every_real_change_in_order(engine):
    plan = [R, R, S, S]
    engine.register_action_behavior("Steps", lambda node: plan.pop(0), [])
    engine.create_tree_from_text(tree_xml_of("<Sequence><AlwaysSuccess/><Steps/></Sequence>"))
    observer = engine.observer()
    first, second = observer.record(), observer.record(capacity=4)
    assert abs(first.started_at_us - time.time() * 1e6) < 60e6
    for _ in range(3):
        engine.tick_once()
    # A node ticked again while RUNNING is no change; going back to IDLE is one.
    expected = [(1, R), (2, S), (3, R), (3, S), (2, I), (3, I), (1, S), (1, I)]
    records = first.drain()
    assert [(uid, status) for _, uid, status in records] == expected
    stamps = [stamp for stamp, _, _ in records]
    assert stamps == sorted(stamps) and stamps[0] >= 0
    assert first.dropped == 0 and first.drain() == []
    # The small ring kept the newest four and counted the others.
    assert [(uid, status) for _, uid, status in second.drain()] == expected[-4:] and second.dropped == 4
    first.close()
    engine.reset_tree()
    engine.tick_once()
    assert first.drain() == []
    assert len(second.drain()) == 4 and second.dropped == 4 + 3


def test_recording_with_a_slow_reader_drops_and_counts(engine):
    leaves = 20
    engine.create_tree_from_text(tree_xml_of("<Sequence>" + "<AlwaysSuccess/>" * leaves + "</Sequence>"))
    recording = engine.observer().record(capacity=64)
    ticks, per_tick = 100_000, 2 * leaves + 3
    drained = []
    done = threading.Event()

    def slow_reader():
        while not done.is_set():
            drained.extend(recording.drain())
            time.sleep(0.001)

    reader = threading.Thread(target=slow_reader, daemon=True)
    reader.start()
    # Native ticks in a loop let the GIL go, so the reader drains while the ring fills.
    assert engine.tick_n_times(ticks) == [S] * ticks
    done.set()
    reader.join(WAIT)
    assert not reader.is_alive()
    drained.extend(recording.drain())
    assert len(drained) + recording.dropped == ticks * per_tick
    assert recording.dropped > 0
    # Whatever survived is whole: every record is one of the tree's real transitions.
    assert {(uid, status) for _, uid, status in drained} <= (
        {(1, R), (1, S), (1, I)} | {(uid, status) for uid in range(2, leaves + 2) for status in (S, I)})


@pytest.mark.parametrize("capacity", [0, -1, 1 << 30])
def test_recording_capacity_is_bounded(engine, capacity):
    engine.create_tree_from_text(ONE_NODE.format("M"))
    with pytest.raises(ValueError, match="capacity"):
        engine.observer().record(capacity=capacity)


# ---------------------------------------------------------------- the tree as XML

XML_TREE = """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <Action ID="Say" text="a &amp; &quot;b&quot;" _onSuccess="done := 1" _skipIf="x == 1"/>
      <SubTree ID="Sub" name="first" v="{o}" _autoremap="true"/>
      <Parallel failure_count="1">
        <SubTree ID="Sub" v="3"/>
      </Parallel>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Sub">
    <Fallback><ScriptCondition code="v == 3"/><SubTree ID="Leaf"/></Fallback>
  </BehaviorTree>
  <BehaviorTree ID="Leaf"><AlwaysSuccess/></BehaviorTree>
</root>"""

# What BehaviorTree.CPP's WriteTreeToXML(tree, true, true) writes for it: a block per use
# of a tree, a SubTree node without a name, its _fullpath made of the names (or ID::uid)
# of the uses it lies in, the ports written and those left to their defaults.
XML_TREES = """<root BTCPP_format="4">
    <BehaviorTree ID="Main" _fullpath="">
        <Sequence name="top" _uid="1">
            <Say name="Say" _uid="2" text="a &amp; &quot;b&quot;" _skipIf="x == 1" _onSuccess="done := 1"/>
            <SubTree ID="Sub" _fullpath="first" _uid="3" v="{o}" _autoremap="true"/>
            <Parallel name="Parallel" _uid="8" failure_count="1" success_count="-1">
                <SubTree ID="Sub" _fullpath="Sub::9" _uid="9" v="3"/>
            </Parallel>
        </Sequence>
    </BehaviorTree>
    <BehaviorTree ID="Sub" _fullpath="first">
        <Fallback name="Fallback" _uid="4">
            <ScriptCondition name="ScriptCondition" _uid="5" code="v == 3"/>
            <SubTree ID="Leaf" _fullpath="first/Leaf::6" _uid="6"/>
        </Fallback>
    </BehaviorTree>
    <BehaviorTree ID="Leaf" _fullpath="first/Leaf::6">
        <AlwaysSuccess name="AlwaysSuccess" _uid="7"/>
    </BehaviorTree>
    <BehaviorTree ID="Sub" _fullpath="Sub::9">
        <Fallback name="Fallback" _uid="10">
            <ScriptCondition name="ScriptCondition" _uid="11" code="v == 3"/>
            <SubTree ID="Leaf" _fullpath="Sub::9/Leaf::12" _uid="12"/>
        </Fallback>
    </BehaviorTree>
    <BehaviorTree ID="Leaf" _fullpath="Sub::9/Leaf::12">
        <AlwaysSuccess name="AlwaysSuccess" _uid="13"/>
    </BehaviorTree>
"""


def test_xml_writes_every_use_of_every_tree_and_every_model(engine):
    engine.register_action_behavior("Say", lambda node: S, [
        {"name": "text", "type": "string", "direction": "input", "description": "what to say"},
        {"name": "loud", "type": "object", "direction": "input", "default": "no"},
        {"name": "heard", "type": "object", "direction": "output"},
    ])
    engine.create_tree_from_text(XML_TREE)
    observer = engine.observer()
    text = observer.xml()
    trees, models = text.split("    <TreeNodesModel>\n")
    # The registered default is written like the built-in one.
    assert trees == XML_TREES.replace('text="a &amp; &quot;b&quot;"', 'text="a &amp; &quot;b&quot;" loud="no"')
    model = {e.get("ID"): e for e in ET.fromstring(text).find("TreeNodesModel")}
    assert list(model) == sorted(model)
    assert {"Sequence", "ReactiveFallback", "Repeat", "LoopString", "Sleep", "SubTree", "Say"} <= set(model)
    kinds = {model[i].tag for i in ("Sequence", "Inverter", "AlwaysSuccess", "ScriptCondition", "SubTree", "Say")}
    assert kinds == {"Control", "Decorator", "Action", "Condition", "SubTree"}
    ports = lambda i: [(p.tag, p.attrib, p.text) for p in model[i]]
    assert ports("Say") == [
        ("input_port", {"name": "text", "type": "std::string"}, "what to say"),
        ("input_port", {"name": "loud", "type": "BT::AnyTypeAllowed", "default": "no"}, None),
        ("output_port", {"name": "heard", "type": "BT::AnyTypeAllowed"}, None),
    ]
    assert ports("Parallel") == [
        ("input_port", {"name": "success_count", "type": "int", "default": "-1"}, None),
        ("input_port", {"name": "failure_count", "type": "int", "default": "1"}, None),
    ]
    assert ports("SubTree") == [("input_port", {"name": "_autoremap", "type": "bool", "default": "false"}, None)]
    assert ports("LoopInt")[0][0] == "inout_port" and ports("LoopInt")[2][1] == {"name": "value", "type": "int"}


# ---------------------------------------------------------------- blackboards

BOARDS_TREE = """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence>
      <Script code="n := n + 1; odd := !odd; s := odd ? 'a much longer text that needs its own buffer' : 'short'"/>
      <SubTree ID="Sub" name="first" v="{n}" fixed="7"/>
      <SubTree ID="Sub" v="{n}" fixed="8"/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Sub"><Script code="own := v * 2; copy := fixed"/></BehaviorTree>
</root>"""

LONG = "a much longer text that needs its own buffer"


class Unprintable:
    def __repr__(self):
        raise ValueError("no repr")


@pytest.mark.parametrize("value, shown", [
    (7, 7), (2.5, 2.5), (True, True), ("text", "text"),
    ([1, 2], "[1, 2]"),
    (list(range(1000)), repr(list(range(1000)))[:197] + "..."),
    (Unprintable(), "<unrepresentable Unprintable>"),
], ids=["int", "float", "bool", "str", "list", "long-repr", "raising-repr"])
def test_blackboard_values_as_observers_see_them(engine, value, shown):
    engine.create_tree_from_text(ONE_NODE.format("M"))
    engine.set_blackboard_data("k", value)
    assert engine.observer().blackboards() == {"M": {"k": shown}}


def test_blackboards_name_each_use_of_a_subtree(engine):
    engine.create_tree_from_text(BOARDS_TREE)
    engine.set_blackboard_data("n", 0)
    engine.set_blackboard_data("odd", False)
    observer = engine.observer()
    engine.tick_once()
    # A subtree's board holds its own keys (the literal remapping too), not its parent's.
    assert observer.blackboards() == {"Main": {"n": 1, "odd": True, "s": LONG}, "first": {"own": 2, "fixed": "7", "copy": "7"},
                                      "Sub::5": {"own": 2, "fixed": "8", "copy": "8"}}
    assert observer.blackboards(["Sub::5", "unknown"]) == {"Sub::5": {"own": 2, "fixed": "8", "copy": "8"}}
    assert observer.blackboards([]) == {}


def test_blackboard_reads_race_script_writes(engine):
    engine.create_tree_from_text(BOARDS_TREE)
    engine.set_blackboard_data("n", 0)
    engine.set_blackboard_data("odd", False)
    observer = engine.observer()
    engine.tick_once()
    ticks = 200_000
    # A native tree ticked in a loop runs without the GIL, its scripts writing as it goes.
    ticker, outcome = run_in_background(engine.tick_n_times, ticks)
    seen = []
    try:
        while ticker.is_alive() and len(seen) < 20_000:
            boards = observer.blackboards()
            main = boards["Main"]
            n = main["n"]
            assert main["s"] == ("short" if n % 2 == 0 else LONG)
            assert boards["first"]["own"] in (2 * n, 2 * n - 2, 2 * n + 2) and boards["Sub::5"]["fixed"] == "8"
            seen.append(n)
        ticker.join(WAIT * 6)
    finally:
        if ticker.is_alive():
            engine.interrupt()
            ticker.join(WAIT)
    assert not ticker.is_alive() and outcome.get("value") == [S] * ticks
    assert seen == sorted(seen)
    assert observer.blackboards()["Main"]["n"] == ticks + 1


# ---------------------------------------------------------------- hooks

PRE, POST, BREAKPOINT, REPLACE = 0, 1, 0, 1
HOOKED = tree_xml_of("<Sequence><Script code=\"n := 1\"/><Count/></Sequence>")


@pytest.fixture
def counted(engine):
    calls = []
    engine.register_action_behavior("Count", lambda node: calls.append(node.name) or S, [])
    engine.create_tree_from_text(HOOKED)
    return engine, engine.observer(), calls


def wait_for_breakpoint(observer):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        reached = observer.reached_breakpoints()
        if reached:
            return reached
        time.sleep(0.001)
    raise AssertionError("no breakpoint was reached")


@pytest.mark.parametrize("given, result, ticked", [(None, S, 1), (F, F, 0)], ids=["continue", "replace"])
def test_breakpoint_pauses_the_tick_until_unlocked(counted, given, result, ticked):
    engine, observer, calls = counted
    assert observer.set_hook(3, PRE, BREAKPOINT, False, S)
    thread, outcome = run_in_background(engine.tick_once)
    try:
        assert wait_for_breakpoint(observer) == [3] and observer.fired_hooks() == [3]
        # Paused before the node's own tick, the GIL let go: observers read on.
        info = observer.tick_info()
        assert (info["ticking"], info["current"]) == (True, 3) and calls == []
        assert observer.statuses()[:2] == [(1, R, None), (2, S, None)]
        assert observer.hooks() == [{"uid": 3, "position": PRE, "mode": BREAKPOINT, "once": False,
                                     "desired_status": "SUCCESS", "enabled": True, "paused": True}]
        assert observer.unlock_breakpoint(3, PRE, given, False)
        thread.join(WAIT)
        assert observer.hooks()[0]["paused"] is False
    finally:
        observer.remove_all_hooks()
        thread.join(WAIT)
    assert outcome == {"value": result} and len(calls) == ticked


def test_replace_hooks_give_the_result(counted):
    engine, observer, calls = counted
    observer.set_hook(2, PRE, REPLACE, True, F)     # the Script is not run, once
    observer.set_hook(3, POST, REPLACE, False, F)   # Count runs, its result replaced
    assert engine.tick_once() is F and calls == [] and engine.get_blackboard_data("n") is None
    assert [(h["uid"], h["position"]) for h in observer.hooks()] == [(3, POST)]
    assert engine.tick_once() is F and calls == ["Count"] and engine.get_blackboard_data("n") == 1
    # Replacements fire (and are announced) but pause nothing.
    assert observer.fired_hooks() == [2, 3] and observer.reached_breakpoints() == []
    observer.enable_hooks(False)
    assert engine.tick_once() is S and observer.hooks()[0]["enabled"] is False
    assert observer.set_hook(99, PRE, REPLACE, False, S) is False
    with pytest.raises(ValueError, match="position"):
        observer.set_hook(3, 2, REPLACE, False, S)


def test_fired_hooks_keep_the_latest_and_count_the_rest(engine):
    engine.create_tree_from_text(tree_xml_of("<Sequence><AlwaysSuccess/><AlwaysSuccess/><AlwaysSuccess/></Sequence>"))
    observer = engine.observer()
    for uid in (2, 3, 4):
        observer.set_hook(uid, PRE, REPLACE, False, S)
    kept = observer.hooks_kept
    ticks = kept // 3 + 100  # more firings than are kept, and the kept ones start mid-tick
    assert engine.tick_n_times(ticks) == [S] * ticks
    assert observer.fired_hooks() == ([2, 3, 4] * ticks)[-kept:]
    assert observer.hooks_dropped() == {"reached_breakpoints": 0, "fired_hooks": 3 * ticks - kept}
    assert observer.fired_hooks() == [] and observer.reached_breakpoints() == []
    engine.tick_once()
    assert observer.fired_hooks() == [2, 3, 4]


NATIVE_HOOKED = tree_xml_of('<Sequence><Script code="n := 1"/><Script code="n := 2"/></Sequence>')


@pytest.mark.parametrize("release", ["disable", "remove", "interrupt"])
def test_a_paused_native_tick_lets_go(engine, release):
    engine.create_tree_from_text(NATIVE_HOOKED)
    observer = engine.observer()
    observer.set_hook(3, PRE, BREAKPOINT, False, F)
    # A loop of a native tree ticks without the GIL.
    thread, outcome = run_in_background(engine.tick_n_times, 1)
    try:
        wait_for_breakpoint(observer)
        reader, boards = run_in_background(observer.blackboards)
        reader.join(WAIT)
        assert boards == {"value": {"M": {"n": 1}}}
        {"disable": lambda: observer.enable_hooks(False), "remove": lambda: observer.remove_hook(3, PRE),
         "interrupt": engine.interrupt}[release]()
        thread.join(WAIT)
    finally:
        observer.remove_all_hooks()
        thread.join(WAIT)
    # The node went on as if no hook were there.
    assert engine.get_blackboard_data("n") == 2
    if release == "interrupt":
        assert type(outcome["error"]) is _core.TreeInterrupted
    else:
        assert outcome == {"value": [S]}


def test_stopping_a_thread_engine_tree_releases_its_breakpoint(gate):
    engine = te.ThreadEngine()
    observer = None
    try:
        engine.register_action_behavior("Gate", gate, [])
        gate.opened.set()
        engine.create_tree_from_text(TREE, "paused")
        engine.get_tree_status("paused")  # answered once the worker has loaded the tree
        observer = next(obs for owner, tree_id, obs in _core.watched_trees() if owner is engine)
        observer.set_hook(7, PRE, BREAKPOINT, False, S)
        ticker, outcome = run_in_background(engine.tick_once, "paused")
        wait_for_breakpoint(observer)
        stopper, stopped = run_in_background(engine.stop_tree, "paused")
        stopper.join(WAIT)
        ticker.join(WAIT)
        assert stopped == {"value": None} and outcome == {"value": S} and not observer.alive
    finally:
        if observer is not None and observer.alive:
            observer.remove_all_hooks()  # lets a tick the stop could not release end
        engine.stop_all_trees()


# A tick on the main thread paused at a breakpoint while a monitor polls; it prints
# "paused" once there, then how the tick ended after the parent's SIGINT.
PAUSED_ON_MAIN = r"""
import json, signal, sys, threading
from kestrun.core import NodeStatus

# A suite started in the background hands its children SIGINT ignored, and Python then
# installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
from kestrun.engine.sequential_engine import SequentialEngine

native = sys.argv[1] == "native"
engine = SequentialEngine()
engine.register_action_behavior("Count", lambda node: NodeStatus.SUCCESS, [])
second = '<Script code="n := 2"/>' if native else "<Count/>"
engine.create_tree_from_text(
    f'<root BTCPP_format="4"><BehaviorTree ID="M"><Sequence><Script code="n := 1"/>{second}'
    "</Sequence></BehaviorTree></root>")
observer = engine.observer()
observer.set_hook(3, 0, 0, False, NodeStatus.SUCCESS)
done = threading.Event()

def monitor():
    told = False
    while not done.wait(0.005):
        observer.statuses()
        if not told and observer.reached_breakpoints():
            told = True
            print("paused", flush=True)

threading.Thread(target=monitor, daemon=True).start()
try:
    # A native tree's loop ticks without the GIL, a Python action's tick keeps it.
    outcome = repr(engine.tick_n_times(1) if native else engine.tick_once())
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
done.set()
after = {"outcome": outcome, "ticking": observer.tick_info()["ticking"], "hooks": len(observer.hooks())}
observer.remove_all_hooks()
after["next"] = engine.tick_once().name
print(json.dumps(after), flush=True)
"""


@pytest.mark.parametrize("tick", ["python", "native"])
def test_ctrl_c_ends_a_tick_paused_at_a_breakpoint_on_the_main_thread(tick):
    child = subprocess.Popen([sys.executable, "-c", PAUSED_ON_MAIN, tick], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert bounded.BackgroundCall(child.stdout.readline).result(WAIT) == "paused\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=WAIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate(timeout=WAIT)
    assert child.returncode == 0, err
    # The pause and the tick ended with the exception; the hook stays until removed.
    assert json.loads(out) == {"outcome": "KeyboardInterrupt", "ticking": False, "hooks": 1, "next": "SUCCESS"}
